// The frame parser: every kind read back, the member rules, and a table of malformed frames.

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Common/JsonText.h"
#include "Pellwire/Protocol/Exception.h"
#include "Pellwire/Protocol/Messages/ClientUpdate.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"
#include "Pellwire/Protocol/Messages/Ping.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/Update.h"
#include "Pellwire/Protocol/Parser.h"
#include "Pellwire/Protocol/ProtocolTestSupport.h"
#include "Support/LogCapture.h"

namespace lumo::pellwire {
namespace {

using namespace messages;
using test::bytes;
using test::payloadText;
using Multimap = std::multimap<std::string, std::string>;

// A frame with a correct first line around `header`, followed by `section` as the payload section.
std::string frame(const std::string& header, const std::string& section = "")
{
    // Builds a frame whose first line gives the header's byte count, so `frame("{}")` is "PELLWIRE
    // V3.0 2\r\n{}\r\n". `section` comes straight after the header's line end, so a test that
    // wants a payload passes its bytes with the section's own closing pair.
    return "PELLWIRE V3.0 " + std::to_string(header.size()) + "\r\n" + header + "\r\n" + section;
}

// Wraps the text as raw bytes and hands it to the parser; any rejection propagates to the caller
// as the protocol's exception.
std::shared_ptr<Message> parse(const std::string& text)
{
    return Parser::parse(bytes(text));
}

template <typename T>
std::shared_ptr<T> parseAs(const std::string& text)
{
    // The cast yields null when the frame parsed as another kind. The expectation is non-fatal and
    // quotes the frame, so the null still comes back to the caller.
    auto message = std::dynamic_pointer_cast<T>(parse(text));
    EXPECT_NE(message, nullptr) << text;
    return message;
}

TEST(Parser, ReadsBackWhatTheEncodersWrite)
{
    // The explicit length keeps the embedded NUL and the trailing 'z', so the payload holds CR, LF
    // and NUL bytes that a delimiter-based read would cut short.
    const auto payload = test::typedPayload("text/plain", std::string("a\r\n\0z", 5));
    // One message of each kind the parser knows. The Reply repeats header "B" to show the headers
    // are a multimap.
    const std::vector<std::shared_ptr<Message>> messages = {
        std::make_shared<Init>(AuthStruct("tok", "ct", "g", nullptr), ClientMetadata(), "RQ1"),
        std::make_shared<Update>("new", "RQ2"),
        std::make_shared<Ping>("RQ3"),
        std::make_shared<Close>(Status(1000, "bye", 0), payload, "c"),
        std::make_shared<ClientUpdate>("token_about_to_expire", "cu"),
        std::make_shared<Reply>(Status(200, "ok", 0), std::make_shared<Status>(404, "Not Found", 0),
                                Multimap{{"B", "2"}, {"A", "1"}, {"B", "3"}}, "ct-2",
                                std::make_shared<TokenReissueResult>(TokenReissueResult{true, WRONG_SIGNATURE, "m"}),
                                payload, "r"),
        std::make_shared<Notification>("object_update", "ctx", payload, "n"),
        std::make_shared<PutNotificationContext>("ctx", test::typedPayload("application/json", "{}"), "p"),
        std::make_shared<DeleteNotificationContext>("ctx", "d"),
    };
    for (const auto& message : messages)
    {
        const auto frame = message->encode();
        const auto parsed = Parser::parse(frame);
        EXPECT_EQ(parsed->getMethod(), message->getMethod());
        EXPECT_EQ(parsed->getId(), message->getId());
        // Re-encoding the parsed message must give the very same bytes, so any member the parser
        // drops, alters or reorders fails here.
        EXPECT_EQ(test::text(parsed->encode()), test::text(frame));
    }
}

TEST(Parser, InitReadsTokensGrantAndStringMetadataOnly)
{
    // Besides the tokens, the header carries tweaks, a numeric "osv" and an unknown "other". The
    // checks below show which of these the parser reads.
    const auto init = parseAs<Init>(frame(
        R"({"id":"i","method":"init","token":"t","continuation_token":"c","active_grant":"g","tweaks":{"a":1},)"
        R"("metadata":{"os":"iOS","osv":17,"sdk":"lumo","other":"x"}})"));
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getAuth().token, "t");
    EXPECT_EQ(init->getAuth().continuationToken, "c");
    EXPECT_EQ(init->getAuth().activeGrant, "g");
    // Tweaks in the header are not read into the auth record; it stays null.
    EXPECT_TRUE(init->getAuth().tweaks.is_null());
    EXPECT_EQ(init->getMetadata().osName.value(), "iOS");
    EXPECT_EQ(init->getMetadata().sdkName.value(), "lumo");
    // A numeric "osv" is not converted, so only string-valued metadata is kept. An absent member
    // such as the device model stays empty.
    EXPECT_FALSE(init->getMetadata().osVersion.has_value());
    EXPECT_FALSE(init->getMetadata().deviceModel.has_value());
}

TEST(Parser, MethodAndVersionAreComparedWithoutCase)
{
    std::string text = frame(R"({"id":"a","method":"PING"})");
    // The first 13 bytes are exactly "PELLWIRE V3.0". Lowering them together with the upper-case
    // "PING" covers both comparisons.
    text.replace(0, 13, "pellwire v3.0");
    EXPECT_TRUE(parseAs<Ping>(text));
}

TEST(Parser, ReplyStatusRecords)
{
    // The unknown "x" member is ignored, a missing errorCode reads as 0, and an absent http_status
    // leaves no record.
    auto reply = parseAs<Reply>(frame(R"({"id":"r","method":"reply","status":{"code":401,"status":"no","x":[]}})"));
    EXPECT_EQ(reply->getStatus().code, 401u);
    EXPECT_EQ(reply->getStatus().status, "no");
    EXPECT_EQ(reply->getStatus().errorCode, 0u);
    EXPECT_FALSE(reply->getHttpStatus());

    // An http_status whose code is 0 counts as absent.
    reply = parseAs<Reply>(frame(R"({"id":"r","method":"reply","status":{"code":401,"status":"no","errorCode":20104},)"
                                 R"("http_status":{"code":0,"status":"none"}})"));
    EXPECT_EQ(reply->getStatus().errorCode, 20104u);
    EXPECT_FALSE(reply->getHttpStatus());

    // A boolean errorCode reads as 1, while an http_status given as a plain string is ignored
    // rather than rejected.
    reply = parseAs<Reply>(frame(R"({"id":"r","method":"reply","status":{"code":200,"status":"ok","errorCode":true},)"
                                 R"("http_status":"teapot"})"));
    EXPECT_EQ(reply->getStatus().errorCode, 1u);
    EXPECT_FALSE(reply->getHttpStatus());

    reply = parseAs<Reply>(frame(R"({"id":"r","method":"reply","status":{"code":200,"status":"ok"},)"
                                 R"("http_status":{"code":201,"status":"Created","errorCode":5}})"));
    ASSERT_TRUE(reply->getHttpStatus());
    EXPECT_EQ(reply->getHttpStatus()->code, 201u);
    EXPECT_EQ(reply->getHttpStatus()->status, "Created");
    EXPECT_EQ(reply->getHttpStatus()->errorCode, 0u);
}

TEST(Parser, ReplyHeadersComeInKeyOrder)
{
    // An array gives one entry per element, a string gives one entry, and an empty array gives
    // none.
    const auto reply = parseAs<Reply>(
        frame(R"({"id":"r","method":"reply","status":{"code":200,"status":"ok"},)"
              R"("http_headers":{"B":["2","3"],"A":"1","E":[]}})"));
    // The multimap sorts by key, so "A" precedes "B". The two "B" values keep their array order 2
    // then 3.
    EXPECT_EQ(reply->getHttpHeaders(), (Multimap{{"A", "1"}, {"B", "2"}, {"B", "3"}}));
}

TEST(Parser, ContinuationTokenStatus)
{
    const std::string head = R"({"id":"r","method":"reply","status":{"code":200,"status":"ok"},)";
    // The reason is matched by name; a missing "reissue_message" reads as an empty string.
    auto reply = parseAs<Reply>(frame(head + R"("continuation_token_status":{"reissued":true,"reissue_reason":"EXPIRED"}})"));
    ASSERT_TRUE(reply->getTokenReissueResult());
    EXPECT_TRUE(reply->getTokenReissueResult()->reissued);
    EXPECT_EQ(reply->getTokenReissueResult()->reason, EXPIRED);
    EXPECT_EQ(reply->getTokenReissueResult()->message, "");

    // Lower-case "expired" does not match, so the reason reads as UNKNOWN.
    reply = parseAs<Reply>(frame(head + R"("continuation_token_status":{"reissued":false,"reissue_reason":"expired",)"
                                        R"("reissue_message":"why"}})"));
    EXPECT_EQ(reply->getTokenReissueResult()->reason, UNKNOWN);
    EXPECT_EQ(reply->getTokenReissueResult()->message, "why");

    // A non-object value yields no reissue result at all.
    reply = parseAs<Reply>(frame(head + R"("continuation_token_status":[1]})"));
    EXPECT_FALSE(reply->getTokenReissueResult());

    lumo::test::LogCapture log;
    // Without "reissued" the object still yields a result, but with defaults: reissued false and
    // reason UNKNOWN, even though "EXPIRED" is given. One log line is written for it.
    reply = parseAs<Reply>(frame(head + R"("continuation_token_status":{"reissue_reason":"EXPIRED"}})"));
    ASSERT_TRUE(reply->getTokenReissueResult());
    EXPECT_FALSE(reply->getTokenReissueResult()->reissued);
    EXPECT_EQ(reply->getTokenReissueResult()->reason, UNKNOWN);
    const auto lines = log.messages("Pellwire");
    ASSERT_EQ(lines.size(), 1u);
    // `rfind(prefix, 0) == 0` is a starts-with test.
    EXPECT_EQ(lines[0].rfind("Failed to parse continuation token meta: ", 0), 0u) << lines[0];
}

TEST(Parser, PayloadRules)
{
    const std::string notification = R"({"id":"n","method":"notification","message_type":"m","notification_ctx_id":"c")";

    // The section's last two bytes are dropped unexamined.
    auto message = parseAs<Notification>(frame(notification + R"(,"payload_size":3})", "abcXY"));
    EXPECT_EQ(payloadText(message->getPayload()), "abc");
    EXPECT_EQ(message->getPayload()->type, "application/json");

    // A fractional size of 3.7 is truncated to 3. A numeric "payload_type" falls back to the
    // default type.
    message = parseAs<Notification>(frame(notification + R"(,"payload_size":3.7,"payload_type":7})", "abc\r\n"));
    EXPECT_EQ(payloadText(message->getPayload()), "abc");
    EXPECT_EQ(message->getPayload()->type, "application/json");

    // The size is what ends the payload, so an embedded NUL and CR LF inside the 4 bytes are kept;
    // only the final two bytes are dropped.
    message = parseAs<Notification>(frame(notification + R"(,"payload_size":4,"payload_type":"a/b"})", std::string("a\0\r\n\r\n", 6)));
    EXPECT_EQ(payloadText(message->getPayload()), std::string("a\0\r\n", 4));
    EXPECT_EQ(message->getPayload()->type, "a/b");

    // Without a usable size the payload is dropped without error.
    for (const std::string size : {"", R"(,"payload_size":"3")", R"(,"payload_size":0)", R"(,"payload_size":4294967296)"})
    {
        message = parseAs<Notification>(frame(notification + size + "}", "abc\r\n"));
        EXPECT_FALSE(message->getPayload()) << size;
    }
    // A section of only the closing pair and no size gives no payload.
    message = parseAs<Notification>(frame(notification + "}", "\r\n"));
    EXPECT_FALSE(message->getPayload());
}

TEST(Parser, RejectionCarriesCodeAndTheWholeFrame)
{
    // The section's NUL is kept by the explicit length, so the frame recorded in the exception
    // must be compared byte for byte, payload included.
    const std::string text = frame(R"({"id":"a","method":"nope"})", std::string("\0x\r\n", 4));
    try
    {
        parse(text);
        // Reached only if parsing returns instead of throwing.
        FAIL() << "no exception";
    }
    catch (const exception& e)
    {
        // The three error-info entries are the code, the readable message with its fixed prefix,
        // and the full input frame.
        EXPECT_EQ(*boost::get_error_info<pellwire_code_xcp_info>(e), Error::PARSE_ERROR);
        EXPECT_EQ(*boost::get_error_info<pellwire_message_xcp_info>(e), "Can not parse incoming message. Unknown method: nope");
        EXPECT_EQ(*boost::get_error_info<pellwire_parse_xcp_info>(e), text);
    }
}

// One rejected frame: `name` becomes the test's name and printed form, and `frame` is passed to
// the parser unchanged.
struct Malformed
{
    const char* name;
    std::string frame;
    std::string text;  // after "Can not parse incoming message. "; empty: the JSON library's parse error
};

// A valid status member, reused where the status itself is not what the case is testing.
const std::string STATUS_OK = R"("status":{"code":200,"status":"ok"})";

// Built once as a function-local static and returned by reference for ValuesIn. Groups follow the
// parser's rules. With both status members wrongly typed, the error names "status". The offending
// status object is quoted back in the text.
const std::vector<Malformed>& malformedFrames()
{
    // Size cases: after "{}\r\n" four bytes remain. A size of 4 is "larger than data", 3 leaves no
    // CR LF after the header, and 2 is accepted. "2xyz" reads as 2 and fails later with an empty
    // method name, hence the double space. A payload_size of -1 is shown as 2^64-1. Payload sizes
    // are checked before the method name.
    static const std::vector<Malformed> cases = {
        // Framing.
        {"empty", "", "New line symbol is not found."},
        {"noCarriageReturn", "PELLWIRE V3.0 2", "New line symbol is not found."},
        {"carriageReturnLast", "PELLWIRE V3.0 2\r", "New line symbol is not found."},
        {"carriageReturnWithoutLineFeed", "PELLWIRE V3.0 2\rx{}\r\n", "New line symbol is not found."},
        {"wrongProtocolName", "PELLWIRX V3.0 2\r\n{}\r\n", "Protocol name is incorrect."},
        {"longerVersion", "PELLWIRE V3.00 2\r\n{}\r\n", "Version is incorrect."},
        {"onlyProtocolName", "PELLWIRE\r\n{}\r\n", "Version is incorrect."},
        {"emptyVersion", "PELLWIRE  2\r\n{}\r\n", "Version is incorrect."},
        {"emptySize", "PELLWIRE V3.0 \r\n{}\r\n", "Header size is incorrect."},
        {"negativeSize", "PELLWIRE V3.0 -5\r\n{}\r\n", "Header size is incorrect."},
        {"negativeSizeReachingBack", "PELLWIRE V3.0 -20\r\n{\"id\":\"a\",\"method\":\"ping\"}\r\n",
         "Header size is incorrect."},
        {"noHeader", "PELLWIRE V3.0 2\r\n", "JSON header object is not present."},
        {"sizeOfAllRemainingBytes", "PELLWIRE V3.0 4\r\n{}\r\n", "Header size is larger than data."},
        {"hugeSize", "PELLWIRE V3.0 99999999999999999999999\r\n{}\r\n", "Header size is larger than data."},
        {"sizeOneShort", "PELLWIRE V3.0 3\r\n{}\r\n", "There are no \"\\r\\n\" after the header."},
        {"sizeWithoutDigits", "PELLWIRE V3.0 abc\r\n{}\r\n", "There are no \"\\r\\n\" after the header."},
        {"noSizeAfterVersionThenNoHeader", "PELLWIRE V3.0\r\n\r\n", ""},
        {"onePayloadByte", frame(R"({"id":"a","method":"ping"})", "x"), "There are no \"\\r\\n\" after the payload."},
        // Header.
        {"jsonSyntax", frame("{]"), ""},
        {"trailingJson", frame("{} {}"), ""},
        {"nulThenBytesAfterHeader", frame(std::string("{\"id\":\"a\",\"method\":\"ping\"}\0junk", 31)), ""},
        // A wrongly typed status code would have the whole status dumped into the error text: nesting
        // this deep must be refused while parsing, long before any recursive walk.
        {"statusNested70000Deep",
         frame(R"({"id":"a","method":"reply","status":{"code":"x","status":"ok","deep":)" + std::string(70000, '[') +
               std::string(70000, ']') + "}}"),
         ""},
        {"sizeDigitsThenLetters", "PELLWIRE V3.0 2xyz\r\n{}\r\n", "Field 'method' must exist for  method"},
        {"nullHeader", frame("null"), "Field 'method' must exist for  method"},
        {"methodNotString", frame(R"({"id":"a","method":1})"), "Field 'method' must exist for  method"},
        {"noId", frame(R"({"method":"ping"})"), "Field 'id' must exist for  method"},
        {"upstreamMethod", frame(R"({"id":"a","method":"message"})"), "Unknown method: message"},
        // Payload sizes, checked before the method.
        {"sizeMismatchBeforeMethod", frame(R"({"id":"a","method":"nope","payload_size":5})", "abc\r\n"),
         "payload_size value is not equal to real payload size (5 != 3)"},
        {"negativePayloadSize", frame(R"({"id":"a","method":"ping","payload_size":-1})", "abc\r\n"),
         "payload_size value is not equal to real payload size (18446744073709551615 != 3)"},
        {"payloadSizeWithoutSection", frame(R"({"id":"a","method":"ping","payload_size":3})"),
         "payload_size value is not equal to real payload size (3 != 0)"},
        {"payloadSizeOfTwoByteSection", frame(R"({"id":"a","method":"ping","payload_size":2})", "\r\n"),
         "payload_size value is not equal to real payload size (2 != 0)"},
        // Required members.
        {"initWithoutToken", frame(R"({"id":"a","method":"init"})"), "Field 'token' must exist for init method"},
        {"initTokenNumber", frame(R"({"id":"a","method":"INIT","token":1})"), "Field 'token' must exist for INIT method"},
        {"updateWithoutToken", frame(R"({"id":"a","method":"update"})"), "Field 'token' must exist for update method"},
        {"notificationWithoutMembers", frame(R"({"id":"a","method":"notification"})"),
         "Field 'message_type' must exist for notification method"},
        {"notificationWithoutContext", frame(R"({"id":"a","method":"notification","message_type":"m"})"),
         "Field 'notification_ctx_id' must exist for notification method"},
        {"putWithoutContext", frame(R"({"id":"a","method":"put_notification_ctx"})"),
         "Field 'notification_ctx_id' must exist for put_notification_ctx method"},
        {"deleteWithoutContext", frame(R"({"id":"a","method":"delete_notification_ctx","notification_ctx_id":5})"),
         "Field 'notification_ctx_id' must exist for delete_notification_ctx method"},
        {"clientUpdateWithoutType", frame(R"({"id":"a","method":"client_update"})"),
         "Field 'client_update_type' must exist for client_update method"},
        // Status records.
        {"replyStatusString", frame(R"({"id":"a","method":"reply","status":"ok"})"),
         "Field 'status' must exist for reply method"},
        {"closeWithoutStatus", frame(R"({"id":"a","method":"close"})"), "Field 'status' must exist for close method"},
        {"statusCodeNegative", frame(R"({"id":"a","method":"reply","status":{"code":-1,"status":"ok"}})"),
         R"('status' object is invalid (bad type for code in {"code":-1,"status":"ok"}))"},
        {"statusCodeFloat", frame(R"({"id":"a","method":"close","status":{"code":200.0,"status":"ok"}})"),
         R"('status' object is invalid (bad type for code in {"code":200.0,"status":"ok"}))"},
        {"statusCodeString", frame(R"({"id":"a","method":"reply","status":{"code":"200","status":"ok"}})"),
         R"('status' object is invalid (bad type for code in {"code":"200","status":"ok"}))"},
        {"statusBothWrong", frame(R"({"id":"a","method":"reply","status":{"code":"200","status":1}})"),
         R"('status' object is invalid (bad type for status in {"code":"200","status":1}))"},
        {"httpStatusWithoutText", frame(R"({"id":"a","method":"reply",)" + STATUS_OK + R"(,"http_status":{"code":200}})"),
         R"('http_status' object is invalid (bad type for status in {"code":200}))"},
    };
    return cases;
}

// gtest prints a failing parameter with this, so only the case name appears instead of frames up
// to 140000 bytes long.
void PrintTo(const Malformed& value, std::ostream* out)
{
    *out << value.name;
}

class MalformedTable : public ::testing::TestWithParam<Malformed>
{
};

// Every case must throw the protocol exception, with PARSE_ERROR, the fixed prefix and the exact
// input frame attached.
TEST_P(MalformedTable, IsRejectedWithItsText)
{
    const auto& param = GetParam();
    try
    {
        parse(param.frame);
        FAIL() << "accepted";
    }
    catch (const exception& e)
    {
        const std::string* text = boost::get_error_info<pellwire_message_xcp_info>(e);
        // Fatal, so a missing message entry stops the test before it is dereferenced.
        ASSERT_NE(text, nullptr);
        const std::string prefix = "Can not parse incoming message. ";
        ASSERT_EQ(text->rfind(prefix, 0), 0u) << *text;
        // An empty expectation means the JSON library's own error. Only its "parse error" wording
        // is checked, not the full text.
        if (param.text.empty())
            EXPECT_NE(text->find("parse error"), std::string::npos) << *text;
        else
            EXPECT_EQ(text->substr(prefix.size()), param.text);
        EXPECT_EQ(*boost::get_error_info<pellwire_code_xcp_info>(e), Error::PARSE_ERROR);
        EXPECT_EQ(*boost::get_error_info<pellwire_parse_xcp_info>(e), param.frame);
    }
}

// Test names come from the case names, so they must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Frames, MalformedTable, ::testing::ValuesIn(malformedFrames()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Parser, HeaderNestedUpToTheLimitIsRead)
{
    // The header object plus MAX_JSON_DEPTH - 1 nested arrays reaches the limit exactly. The
    // 70000-deep case shows what lies beyond it.
    const std::size_t inner = MAX_JSON_DEPTH - 1;  // the header object is the first level
    // The only checks are that no exception is thrown and that the result is a Ping.
    parseAs<Ping>(frame(R"({"id":"a","method":"ping","x":)" + std::string(inner, '[') + std::string(inner, ']') + "}"));
}

TEST(Parser, MembersOfTheWrongKindFailWithTheJsonTypeError)
{
    // Each of these puts a wrongly typed value where the parser reads a member directly: a
    // non-object header, array metadata, a number as a header value or element, and a string
    // errorCode.
    const std::vector<std::string> headers = {
        "[1]",
        R"("text")",
        R"({"id":"a","method":"init","token":"t","metadata":["os"]})",
        R"({"id":"a","method":"reply",)" + STATUS_OK + R"(,"http_headers":{"A":1}})",
        R"({"id":"a","method":"reply",)" + STATUS_OK + R"(,"http_headers":{"A":["x",2]}})",
        R"({"id":"a","method":"close","status":{"code":200,"status":"ok","errorCode":"7"}})",
    };
    for (const auto& header : headers)
        EXPECT_THROW(parse(frame(header)), nlohmann::json::type_error) << header;
}

}  // namespace
}  // namespace lumo::pellwire
