// Outside JSON text: one whole value, nested at most MAX_JSON_DEPTH levels, through every reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Common/Json.h"
#include "Common/JsonText.h"

namespace lumo {
namespace {

// `depth` containers (`open` ... `close`, arrays unless told), one inside the other, around 1.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]")
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

struct TextCase
{
    const char* what;
    std::string text;
    bool accepted;
};

TEST(JsonText, AcceptsExactlyOneValueNestedUpToTheLimit)
{
    const std::vector<TextCase> cases = {
        {"at the limit", nested(MAX_JSON_DEPTH), true},
        {"objects at the limit", nested(MAX_JSON_DEPTH, R"({"a":)", "}"), true},
        {"one past the limit", nested(MAX_JSON_DEPTH + 1), false},
        {"objects past the limit", nested(MAX_JSON_DEPTH + 1, R"({"a":)", "}"), false},
        // Deep enough to overflow the stack of any recursive walk over the parsed value.
        {"100,000 deep", nested(100000), false},
        {"deep but cut off", std::string(100000, '['), false},
        {"white space around", " \t\r\n{\"a\":[1]}\n ", true},
        {"second value", "{} {}", false},
        {"trailing letter", "[1]x", false},
        {"NUL then bytes", std::string("{\"a\":1}\0garbage", 15), false},
        {"NUL alone after", std::string("{}\0", 3), false},
        {"NUL inside a string", std::string("[\"a\0b\"]", 7), false},
        {"brackets in strings count for nothing", "[\"" + std::string(1000, '[') + "\"]", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        nlohmann::json value = "untouched";
        EXPECT_EQ(tryParseJsonText(c.text, value), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_NO_THROW(parseJsonText(c.text)) << c.what;
            EXPECT_EQ(value, parseJsonText(c.text)) << c.what;
        } else {
            EXPECT_EQ(value, "untouched") << c.what;
            EXPECT_THROW(parseJsonText(c.text), nlohmann::json::parse_error) << c.what;
        }
        EXPECT_EQ(ITSFactory::createParser()->parse(c.text) != nullptr, c.accepted) << c.what;
    }
}

TEST(JsonText, TooDeepIsAParseErrorThatSaysWhy)
{
    try {
        parseJsonText(nested(MAX_JSON_DEPTH + 1));
        FAIL() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("nesting deeper than 256 levels"), std::string::npos) << e.what();
    }
}

TEST(JsonText, NumbersBeyondADoubleStillThrowTheirOwnError)
{
    EXPECT_THROW(parseJsonText("[1e999]"), nlohmann::json::out_of_range);
    nlohmann::json value;
    EXPECT_FALSE(tryParseJsonText("[1e999]", value));
}

TEST(JsonText, DumpIsByteForByteWhatTheJsonLibraryWrites)
{
    const std::vector<nlohmann::json> headers = {
        {{"method", "message"}, {"id", "RQ01"}, {"size", 1024}, {"code", -3}, {"big", 18446744073709551615u}},
        {{"nested", {{"b", {1, 2, "x"}}, {"a", nlohmann::json::object()}, {"c", nlohmann::json::array()}}}},
        {{"flags", {true, false, nullptr}}, {"ratio", 0.1}, {"whole", 2.0}, {"tiny", -1e-300}},
        {{"quote", "say \"hi\""}, {"slash", "a\\b/c"}, {"controls", "\b\f\n\r\t\x01\x1f"}, {"del", "\x7f"}},
        {{"utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, {"k\"ey\n", "v"}, {"", ""}},
    };
    for (const auto& header : headers)
        EXPECT_EQ(dumpJsonText(header), header.dump()) << header.dump();

    // Invalid UTF-8 is refused in values and in keys alike, as the library refuses it.
    for (const auto& bad : {nlohmann::json{{"v", "ok\xff"}}, nlohmann::json{{"k\xc3", 1}}})
        EXPECT_THROW(dumpJsonText(bad), nlohmann::json::type_error);
}

}  // namespace
}  // namespace lumo
