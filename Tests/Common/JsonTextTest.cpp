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

// The same tree: the same kinds all the way down (an unsigned and a signed 0 compare equal but are
// not the same), the same bytes written.
bool sameTree(const nlohmann::json& a, const nlohmann::json& b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object()) {
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !sameTree(i.value(), j.value()))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameTree(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a.dump() == b.dump();
}

// What the JSON library's own parser makes of `text`: the value, or the error's type and words.
struct Outcome
{
    nlohmann::json value;
    std::string error;
};

template <typename Parse>
Outcome outcomeOf(Parse parse)
{
    Outcome outcome;
    try {
        outcome.value = parse();
    } catch (const nlohmann::json::parse_error& e) {
        outcome.error = std::string("parse_error: ") + e.what();
    } catch (const nlohmann::json::out_of_range& e) {
        outcome.error = std::string("out_of_range: ") + e.what();
    }
    return outcome;
}

// Within the depth limit and without NUL bytes, reading outside text must be the library's own
// parser exactly: what it accepts, the tree it builds, and the words of each error.
void expectAsTheLibraryReads(const std::string& text, const std::string& what)
{
    const auto expected = outcomeOf([&] { return nlohmann::json::parse(text); });
    const auto actual = outcomeOf([&] { return parseJsonText(text); });
    EXPECT_EQ(actual.error, expected.error) << what;
    if (expected.error.empty()) {
        EXPECT_TRUE(sameTree(actual.value, expected.value)) << what << ": " << actual.value.dump();
    }
    nlohmann::json value = "untouched";
    EXPECT_EQ(tryParseJsonText(text, value), expected.error.empty()) << what;
}

TEST(JsonText, StringsAcrossRunBoundariesReadAsTheLibraryReadsThem)
{
    // Each piece sits after 0 to 17 plain bytes, so that it falls at every place within and across
    // the words that plain runs are taken in, and before a long plain tail.
    const std::vector<std::pair<const char*, std::string>> pieces = {
        {"escaped quote", "\\\""},
        {"escaped backslash", "\\\\"},
        {"short escapes", "\\/\\b\\f\\n\\r\\t"},
        {"escaped e acute", "\\u00e9"},
        {"escaped NUL", "\\u0000"},
        {"escaped pair", "\\ud83d\\ude00"},
        {"upper-case hex", "\\uD83D\\uDE00"},
        {"lone high surrogate", "\\ud83dx"},
        {"high surrogate then a non-low", "\\ud83d\\u0041"},
        {"lone low surrogate", "\\ude00"},
        {"short hex", "\\u12"},
        {"bad hex", "\\u12g4"},
        {"unknown escape", "\\x"},
        {"two-byte UTF-8", "\xc3\xa9"},
        {"three-byte UTF-8", "\xe2\x82\xac"},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf"},
        {"DEL", "\x7f"},
        {"continuation byte alone", "\x80"},
        {"overlong two bytes", "\xc0\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf"},
        {"overlong four bytes", "\xf0\x80\x80\xaf"},
        {"encoded surrogate", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"lead byte F5", "\xf5\x80\x80\x80"},
        {"cut-off sequence", "\xe2\x82"},
        {"lead byte then ASCII", "\xc3" "A"},
        {"control byte 01", "\x01"},
        {"tab", "\t"},
        {"newline", "\n"},
        {"control byte 1F", "\x1f"},
        {"space", " "},
    };
    for (const auto& [what, piece] : pieces) {
        for (std::size_t before = 0; before < 18; ++before) {
            const std::string inside = std::string(before, 'a') + piece + std::string(40, 'z');
            const std::string where = std::string(what) + " after " + std::to_string(before);
            expectAsTheLibraryReads("\"" + inside + "\"", where);
            expectAsTheLibraryReads("{\"" + inside + "\":[\"" + inside + "\"]}", where + ", key and value");
            // The string ends right after the piece: in the middle of a word, or cut off.
            expectAsTheLibraryReads("[\"" + std::string(before, 'a') + piece + "\"]", where + ", at the end");
            expectAsTheLibraryReads("\"" + std::string(before, 'a') + piece, where + ", unterminated");
        }
    }
}

TEST(JsonText, NumbersAndLiteralsReadAsTheLibraryReadsThem)
{
    const std::vector<std::string> texts = {
        "0", "-0", "7", "-7", "0.0", "-0.0", "1.5", "-1.5E+3", "2e-3", "1E2", "10e0",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "-18446744073709551616", "99999999999999999999999",
        "1.7976931348623157e308", "1e308", "1e309", "-1e309", "4.9e-324", "2.4e-324", "1e-400",
        "2.2250738585072011e-308", "0.1", "123456789.123456789e-5", "1" + std::string(400, '0'),
        "01", "-01", "00", "1.", ".5", "-", "--1", "+1", "1e", "1e+", "1E-", "0x10", "1.5.2", "-a", "1 2",
        "true", "false", "null", "tru", "nul", "falsey", "True", "NULL", "[1,2,]", "[,]", "{,}", "[1 2]",
        "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "{\"a\":1 \"b\":2}", "\xef\xbb\xbf[1]", "\xef\xbb[1]",
        "{\"a\":1,\"a\":{\"b\":2}}", "{\"b\":1,\"a\":2,\"c\":[]}", " [ 1 , { \"x\" : null } ] ",
    };
    for (const auto& text : texts) {
        expectAsTheLibraryReads(text, text);
        expectAsTheLibraryReads("[" + text + "]", "[" + text + "]");
        expectAsTheLibraryReads("{\"k\":" + text + "}", "in an object: " + text);
    }
}

TEST(JsonText, TextCutOffAtEveryByteReadsAsTheLibraryReadsIt)
{
    const std::string text = " {\"a\":[true,false,null,-12.5e+3,0,{}],\"b\\u00e9\":\"x\\\"\xc3\xa9\xf0\x9f\x98\x80 "
                             "plain text long enough for runs\",\"c\":{\"d\":[[]],\"e\":18446744073709551615}} ";
    for (std::size_t length = 0; length <= text.size(); ++length)
        expectAsTheLibraryReads(text.substr(0, length), "first " + std::to_string(length) + " bytes");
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

    // Every byte that needs more than a copy, at every place in and across the words plain runs
    // are taken in, in keys and in values.
    std::vector<std::string> pieces = {"\"", "\\", "/", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (int byte = 0; byte < 0x20; ++byte)
        pieces.emplace_back(1, static_cast<char>(byte));
    for (const auto& piece : pieces) {
        for (std::size_t before = 0; before < 18; ++before) {
            const std::string text = std::string(before, 'a') + piece + std::string(before % 3, 'z');
            const nlohmann::json value = {{text, {text, text + text}}, {"n", before}};
            EXPECT_EQ(dumpJsonText(value), value.dump()) << value.dump();
        }
    }

    // Invalid UTF-8 is refused in values and in keys alike, as the library refuses it, in its words.
    const std::string runs(21, 'a');
    for (const auto& bad : {nlohmann::json{{"v", "ok\xff"}}, nlohmann::json{{"k\xc3", 1}},
                            nlohmann::json{runs + "\xed\xa0\x80" + runs}, nlohmann::json{runs + "\xe2\x82"}}) {
        const auto message = [&](auto dump) {
            try {
                dump();
            } catch (const nlohmann::json::type_error& e) {
                return std::string(e.what());
            }
            return std::string("accepted");
        };
        EXPECT_EQ(message([&] { dumpJsonText(bad); }), message([&] { bad.dump(); }));
    }
}

}  // namespace
}  // namespace lumo
