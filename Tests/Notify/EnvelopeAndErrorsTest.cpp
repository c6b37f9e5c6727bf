/*
 * Checks JsonParserV3::Parse and TNException. Parse writes orv_message_type into its out parameter
 * and returns the remaining members, without orv_message_id, compacted with keys sorted at every
 * level. Text that is not JSON gives no payload and a logged warning, while valid JSON of the
 * wrong shape throws nlohmann's type_error to the caller. TNException's DisplayText joins the
 * message and any nonzero public code, what() stays the bare name, and throwTNException logs under
 * the given prefix before throwing with public code 0.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Notify/Errors.h"
#include "Notify/JsonParserV3.h"
#include "NotifyFakes.h"
#include "Support/LogCapture.h"

namespace lumo::notify {
namespace {

struct EnvelopeCase
{
    const char* name;
    const char* text;
    const char* messageType;
    const char* payload;
};

TEST(JsonParserV3, SplitsTheEnvelopeIntoTypeAndSortedCompactPayload)
{
    const EnvelopeCase cases[] = {
        {"type and id removed, keys sorted", R"({"z": 1, "orv_message_type": "t1", "orv_message_id": "m", "a": "x"})",
         "t1", R"({"a":"x","z":1})"},
        {"no message id", R"({"orv_message_type":"t2","b":true})", "t2", R"({"b":true})"},
        {"only envelope keys", R"({"orv_message_type":"t3","orv_message_id":7})", "t3", "{}"},
        {"empty type kept", R"({"orv_message_type":"","k":null})", "", R"({"k":null})"},
        {"nested values sorted at every level",
         R"({"orv_message_type":"t4","n":{"y":[1,{"d":1,"c":2}],"x":"é"}})", "t4",
         R"({"n":{"x":"é","y":[1,{"c":2,"d":1}]}})"},
    };
    JsonParserV3 parser;
    for (const auto& c : cases) {
        // Preset so that each case proves Parse overwrote it, including the case whose type is the
        // empty string.
        std::string messageType = "previous";
        auto payload = parser.Parse(c.text, messageType);
        ASSERT_TRUE(payload) << c.name;
        EXPECT_EQ(messageType, c.messageType) << c.name;
        EXPECT_EQ(test::text(payload), c.payload) << c.name;
    }
}

TEST(JsonParserV3, TextThatIsNotJsonGivesNoPayloadAndAWarning)
{
    lumo::test::LogCapture log;
    JsonParserV3 parser;
    std::string messageType;
    EXPECT_FALSE(parser.Parse("{not json", messageType));
    EXPECT_TRUE(log.contains("JSON Parser | Can not parse message: {not json"));

    // Bytes after the value, and nesting past the limit for outside text, are not JSON either.
    const std::string envelope = R"({"orv_message_type":"t","d":)";
    // Trailing bytes after the closing brace (an embedded NUL followed by {}) and 300 nested
    // arrays are both rejected by returning no payload, with no exception.
    for (const std::string& text : {envelope + "1}" + std::string("\0{}", 3),
                                    envelope + std::string(300, '[') + std::string(300, ']') + "}"})
        EXPECT_FALSE(parser.Parse(text, messageType)) << text.size();
}

TEST(JsonParserV3, WrongShapesLetTheTypeErrorEscape)
{
    JsonParserV3 parser;
    std::string messageType;
    // All four are valid JSON that lack a string orv_message_type at the top of an object, so they
    // throw instead of returning empty.
    for (const char* text : {R"({"orv_message_type":5})", R"({"a":1})", "[1,2]", "\"text\""}) {
        EXPECT_THROW(parser.Parse(text, messageType), nlohmann::json::type_error) << text;
    }
}

TEST(TNException, DisplayTextAndWhat)
{
    struct Case
    {
        std::string message;
        std::uint32_t publicCode;
        std::string display;
    } cases[] = {
        {"", 0, "TNException"},
        {"Can not parse message", 0, "TNException: Can not parse message"},
        {"Bad", 20001, "TNException: Bad, Public error code: 20001"},
        {"", 5, "TNException, Public error code: 5"},
    };
    for (const auto& c : cases) {
        // BadRequest is the same for every case; only message and public code shape the text.
        TNException e(c.message, Error::BadRequest, c.publicCode);
        EXPECT_EQ(e.DisplayText(), c.display);
        // what() never includes the message or the code; only DisplayText does.
        EXPECT_STREQ(e.what(), "TNException");
    }
}

TEST(TNException, ThrowHelperLogsUnderThePrefixAndThrowsWithCodeZero)
{
    lumo::test::LogCapture log;
    try {
        throwTNException("Can not route", Error::CannotRoute, "Some prefix");
        FAIL() << "did not throw";
    } catch (const TNException& e) {
        EXPECT_EQ(e.error(), Error::CannotRoute);
        EXPECT_EQ(e.publicErrorCode(), 0u);
        EXPECT_EQ(e.message(), "Can not route");
    }
    // The message is logged exactly once, under the prefix given to the helper.
    EXPECT_EQ(log.messages("Some prefix"), std::vector<std::string>{"Can not route"});
}

}  // namespace
}  // namespace lumo::notify
