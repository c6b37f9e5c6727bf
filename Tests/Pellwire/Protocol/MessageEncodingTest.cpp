// Every message kind against the literal bytes of its frame.

#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "HttpTransport/ITDConfigurationProvider.h"
#include "HttpTransport/TNHttpRequest.h"
#include "Pellwire/Protocol/Messages/ClientUpdate.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"
#include "Pellwire/Protocol/Messages/Ping.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/Update.h"
#include "Pellwire/Protocol/Messages/UpstreamRequest.h"
#include "Pellwire/Protocol/Messages/MultimapJson.h"
#include "Pellwire/Protocol/ProtocolTestSupport.h"
#include "Support/LogCapture.h"

namespace lumo::pellwire {
namespace {

using namespace messages;
using test::typedPayload;
using Multimap = std::multimap<std::string, std::string>;

// Sets every metadata field, so the full init case shows each short key it is written under (app,
// appv, dev and so on).
ClientMetadata fullMetadata()
{
    ClientMetadata m;
    m.environmentName = std::string("Linux");
    m.environmentVersion = std::string("6.1");
    m.osName = std::string("iOS");
    m.osVersion = std::string("17.2");
    m.osArchitecture = std::string("arm64");
    m.deviceModel = std::string("iPhone15,2");
    m.deviceVendor = std::string("Apple");
    m.deviceType = std::string("phone");
    m.applicationName = std::string("Notes");
    m.applicationVersion = std::string("2.4");
    m.sdkType = std::string("native");
    m.sdkName = std::string("lumo");
    m.sdkVersion = std::string("1.0.0");
    return m;
}

std::shared_ptr<UpstreamRequest> upstreamRequest(HttpMethod method, Multimap params, Multimap headers,
                                                 const std::string& body, optional<std::string> payloadType,
                                                 const std::string& id, const std::string& host = "h",
                                                 const std::string& path = "/p")
{
    std::shared_ptr<ITNPayload> payload;
    if (!body.empty())
        payload = std::make_shared<TNPayloadHelper<std::string>>(body);
    auto request = std::make_shared<TNHttpRequest>("https://" + host + path, method, headers,
                                                   optional<std::chrono::milliseconds>(), payload);
    return std::make_shared<UpstreamRequest>(request, "data_sync", host, path, method, std::move(params),
                                             std::move(headers), std::move(payloadType), id);
}

// One row of the encode table: name labels the test, make builds a fresh message per run, expected
// holds the exact frame bytes.
struct EncodeCase
{
    const char* name;
    std::function<std::shared_ptr<Message>()> make;
    std::string expected;
};

// Built once on first call and returned by reference, so ValuesIn and every test share the same
// rows.
const std::vector<EncodeCase>& encodeCases()
{
    static const std::vector<EncodeCase> cases = {
        {"ping", [] { return std::make_shared<Ping>("RQ0123456789abcdef0123456789abcdef"); },
         "PELLWIRE V3.0 59\r\n"
         R"({"id":"RQ0123456789abcdef0123456789abcdef","method":"ping"})"
         "\r\n"},
        {"initWithoutContinuationTokenOrMetadata",
         [] { return std::make_shared<Init>(AuthStruct("tok", "", "data_sync", nullptr), ClientMetadata(), "RQ1"); },
         "PELLWIRE V3.0 91\r\n"
         R"({"capabilities":["client_update"],"id":"RQ1","metadata":null,"method":"init","token":"tok"})"
         "\r\n"},
        {"initWithContinuationTokenTweaksAndAllMetadata",
         [] {
             // No tweak key argument is passed, yet the frame's tweaks carry a tweak_key next to
             // the caller's a, placed by sorted key order.
             return std::make_shared<Init>(AuthStruct("tok", "ct-1", "data_sync", {{"a", 1}}), fullMetadata(), "RQ2");
         },
         "PELLWIRE V3.0 346\r\n"
         R"({"capabilities":["client_update"],"continuation_token":"ct-1","id":"RQ2","metadata":{"app":"Notes",)"
         R"("appv":"2.4","dev":"iPhone15,2","devt":"phone","devv":"Apple","env":"Linux","envv":"6.1","os":"iOS",)"
         R"("osa":"arm64","osv":"17.2","sdk":"lumo","sdkv":"1.0.0","type":"native"},"method":"init","token":"tok",)"
         R"("tweaks":{"a":1,"tweak_key":"lumosync-3017"}})"
         "\r\n"},
        {"update", [] { return std::make_shared<Update>("new-token", "RQ3"); },
         "PELLWIRE V3.0 50\r\n"
         R"({"id":"RQ3","method":"update","token":"new-token"})"
         "\r\n"},
        {"closeWithoutPayload", [] { return std::make_shared<Close>(Status(200, "ok", 20104), nullptr, "c1"); },
         "PELLWIRE V3.0 64\r\n"
         R"({"id":"c1","method":"close","status":{"code":200,"status":"ok"}})"
         "\r\n"},
        {"closeWithPayload",
         [] { return std::make_shared<Close>(Status(1000, "going away", 0), typedPayload("text/plain", "bye"), "c2"); },
         "PELLWIRE V3.0 118\r\n"
         R"({"id":"c2","method":"close","payload_size":3,"payload_type":"text/plain",)"
         R"("status":{"code":1000,"status":"going away"}})"
         "\r\nbye\r\n"},
        {"clientUpdate", [] { return std::make_shared<ClientUpdate>("token_about_to_expire", "cu1"); },
         "PELLWIRE V3.0 82\r\n"
         R"({"client_update_type":"token_about_to_expire","id":"cu1","method":"client_update"})"
         "\r\n"},
        {"upstreamRequestWithRepeatedHeadersAndParams",
         [] {
             // Params b=2, a=1, b=3 come out as {"a":"1","b":["2","3"]}: keys sorted, repeated
             // names become arrays in insertion order; the token header is written as given, since
             // masking applies only to logs.
             return upstreamRequest(HttpMethod::PUT, {{"b", "2"}, {"a", "1"}, {"b", "3"}},
                                    {{"X-Orvalo-Token", "secret"},
                                     {"X-Multi", "a"},
                                     {"Content-Type", "application/json"},
                                     {"X-Multi", "b"},
                                     {"X-Multi", "c"}},
                                    R"({"data":{"a":1}})", std::string("application/json"), "RQ4",
                                    "data.example.test", "/v3/Lists/ES1/Items");
         },
         "PELLWIRE V3.0 327\r\n"
         R"({"active_grant":"data_sync","http_request":{"headers":{"Content-Type":"application/json",)"
         R"("X-Multi":["a","b","c"],"X-Orvalo-Token":"secret"},"host":"data.example.test","method":"PUT",)"
         R"("params":{"a":"1","b":["2","3"]},"path":"/v3/Lists/ES1/Items"},"id":"RQ4","method":"message",)"
         R"("payload_size":16,"payload_type":"application/json"})"
         "\r\n"
         R"({"data":{"a":1}})"
         "\r\n"},
        {"upstreamRequestWithTextThatNeedsEscapes",
         [] {
             return upstreamRequest(HttpMethod::POST, {{"q", "tab\there"}, {"del", "\x7f"}},
                                    {{"X-Quote", "say \"hi\" \\ bye"}, {"X-Name", "Zo\xc3\xab"}, {"X-Ctl", "\x01\n"}},
                                    "body", std::string("text/plain; charset=\"utf-8\""), "RQ6", "h\xc3\xa9", "/a b");
         },
         "PELLWIRE V3.0 296\r\n"
         R"({"active_grant":"data_sync","http_request":{"headers":{"X-Ctl":"\u0001\n","X-Name":"Zo)"
         "\xc3\xab"
         R"(","X-Quote":"say \"hi\" \\ bye"},"host":"h)"
         "\xc3\xa9"
         R"(","method":"POST","params":{"del":")"
         "\x7f"
         R"(","q":"tab\there"},"path":"/a b"},"id":"RQ6","method":"message","payload_size":4,)"
         R"("payload_type":"text/plain; charset=\"utf-8\""})"
         "\r\nbody\r\n"},
        {"upstreamRequestWithoutParamsHeadersOrBody",
         [] { return upstreamRequest(HttpMethod::DELETE, {}, {}, "", {}, "RQ5"); },
         "PELLWIRE V3.0 116\r\n"
         R"({"active_grant":"data_sync","http_request":{"host":"h","method":"DELETE","path":"/p"},"id":"RQ5",)"
         R"("method":"message"})"
         "\r\n"},
        {"replyMinimal",
         [] { return std::make_shared<Reply>(Status(200, "ok", 0), nullptr, Multimap(), "", nullptr, nullptr, "r1"); },
         "PELLWIRE V3.0 64\r\n"
         R"({"id":"r1","method":"reply","status":{"code":200,"status":"ok"}})"
         "\r\n"},
        {"replyWithHttpStatusHeadersTokenAndPayload",
         [] {
             // The outer status and the HTTP status are separate members; the third Status
             // argument (the 0s here) is never written.
             return std::make_shared<Reply>(
                 Status(200, "ok", 0), std::make_shared<Status>(201, "Created", 0),
                 Multimap{{"Set-Cookie", "a"}, {"Content-Type", "application/json"}, {"Set-Cookie", "b"}}, "ct-2",
                 std::make_shared<TokenReissueResult>(TokenReissueResult{true, EXPIRED, ""}),
                 typedPayload("application/json", R"({"n":42})"), "r2");
         },
         "PELLWIRE V3.0 357\r\n"
         R"({"continuation_token":"ct-2","continuation_token_status":{"reissue_message":"",)"
         R"("reissue_reason":"EXPIRED","reissued":true},"http_headers":{"Content-Type":"application/json",)"
         R"("Set-Cookie":["a","b"]},"http_status":{"code":201,"status":"Created"},"id":"r2","method":"reply",)"
         R"("payload_size":8,"payload_type":"application/json","status":{"code":200,"status":"ok"}})"
         "\r\n"
         R"({"n":42})"
         "\r\n"},
        {"notification",
         [] {
             // The payload {"x":1} is 7 bytes, hence payload_size 7.
             return std::make_shared<Notification>("object_update", "ctx-1",
                                                   typedPayload("application/json", R"({"x":1})"), "n1");
         },
         "PELLWIRE V3.0 147\r\n"
         R"({"id":"n1","message_type":"object_update","method":"notification","notification_ctx_id":"ctx-1",)"
         R"("payload_size":7,"payload_type":"application/json"})"
         "\r\n"
         R"({"x":1})"
         "\r\n"},
        {"notificationWithoutPayload",
         [] { return std::make_shared<Notification>("object_update", "ctx-1", nullptr, "n2"); },
         "PELLWIRE V3.0 96\r\n"
         R"({"id":"n2","message_type":"object_update","method":"notification","notification_ctx_id":"ctx-1"})"
         "\r\n"},
        {"putNotificationContext",
         [] {
             // The 32-character id is passed explicitly, so the frame is fixed.
             return std::make_shared<PutNotificationContext>(
                 "ctx-1", typedPayload("application/json", R"({"message_types":["object_update"]})"),
                 "0123456789abcdef0123456789abcdef");
         },
         "PELLWIRE V3.0 155\r\n"
         R"({"id":"0123456789abcdef0123456789abcdef","method":"put_notification_ctx","notification_ctx_id":"ctx-1",)"
         R"("payload_size":35,"payload_type":"application/json"})"
         "\r\n"
         R"({"message_types":["object_update"]})"
         "\r\n"},
        {"deleteNotificationContext", [] { return std::make_shared<DeleteNotificationContext>("ctx-1", "d1"); },
         "PELLWIRE V3.0 76\r\n"
         R"({"id":"d1","method":"delete_notification_ctx","notification_ctx_id":"ctx-1"})"
         "\r\n"},
    };
    return cases;
}

// Gives gtest the case name to print instead of the raw bytes of the struct with its
// std::function.
void PrintTo(const EncodeCase& value, std::ostream* out)
{
    *out << value.name;
}

class EncodeTable : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(EncodeTable, WritesTheExactFrame)
{
    // make is called inside each test, so no message object is shared between cases.
    const auto message = GetParam().make();
    EXPECT_EQ(test::text(message->encode()), GetParam().expected);
}

// The suffix of each test name is the case name, so names must be unique and only letters, digits
// or underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(EveryKind, EncodeTable, ::testing::ValuesIn(encodeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageMethods, NumbersIndexTheMethodNames)
{
    // Listed in MessageMethod order, so entry i must have method value i; a new method goes in at
    // its enum position.
    const std::vector<std::pair<std::shared_ptr<Message>, std::string>> messages = {
        {std::make_shared<Init>(AuthStruct("t", "", "", nullptr), ClientMetadata(), "i"), "init"},
        {std::make_shared<Update>("t", "i"), "update"},
        {std::make_shared<Ping>("i"), "ping"},
        {std::make_shared<Close>(Status(200, "ok", 0), nullptr, "i"), "close"},
        {std::make_shared<Notification>("m", "c", nullptr, "i"), "notification"},
        {upstreamRequest(HttpMethod::GET, {}, {}, "", {}, "i"), "message"},
        {std::make_shared<PutNotificationContext>("c", nullptr, "i"), "put_notification_ctx"},
        {std::make_shared<DeleteNotificationContext>("c", "i"), "delete_notification_ctx"},
        {std::make_shared<Reply>(Status(200, "ok", 0), nullptr, Multimap(), "", nullptr, nullptr, "i"), "reply"},
        {std::make_shared<ClientUpdate>("t", "i"), "client_update"},
    };
    for (std::size_t i = 0; i < messages.size(); ++i)
    {
        EXPECT_EQ(messages[i].first->getMethod(), static_cast<MessageMethod>(i));
        // Checks METHODS is indexed by the enum, so its order must match the enum's.
        EXPECT_EQ(METHODS[messages[i].first->getMethod()], messages[i].second);
    }
}

// Returns the JSON between the first CR LF (the end of the "PELLWIRE V3.0 n" line) and the next
// one, which is the header line.
nlohmann::json headerOf(const TNRawBytesPtr& frame)
{
    const std::string all = test::text(frame);
    const auto start = all.find("\r\n") + 2;
    return nlohmann::json::parse(all.substr(start, all.find("\r\n", start) - start));
}

TEST(InitEncoding, EmptyTweaksAreLeftOutAndTheTweakKeyReplacesTheCallers)
{
    // A null value, an empty object and an empty array as tweaks all leave the tweaks member out.
    for (const auto& empty : {nlohmann::json(), nlohmann::json::object(), nlohmann::json::array()})
    {
        const Init init(AuthStruct("t", "", "g", empty), ClientMetadata(), "i");
        EXPECT_FALSE(headerOf(init.encode()).contains("tweaks")) << empty.dump();
    }

    // The fifth argument replaces the caller's tweak_key "mine"; the grant given to AuthStruct is
    // not written into an init header.
    const Init init(AuthStruct("t", "", "grant", {{"tweak_key", "mine"}, {"b", true}}), ClientMetadata(), "i",
                    "fromsetting-0042");
    const auto header = headerOf(init.encode());
    EXPECT_EQ(header["tweaks"], nlohmann::json({{"b", true}, {"tweak_key", "fromsetting-0042"}}));
    EXPECT_FALSE(header.contains("active_grant"));
}

class MapConfiguration : public ITDConfigurationProvider
{
public:
    explicit MapConfiguration(std::map<std::string, std::string> values) : values(std::move(values)) {}
    // A missing key gives an empty optional, which tweakKeyFromConfiguration treats like an empty
    // value.
    optional<std::string> getString(const std::string& key) override
    {
        const auto found = values.find(key);
        return found == values.end() ? optional<std::string>() : optional<std::string>(found->second);
    }

private:
    std::map<std::string, std::string> values;
};

TEST(InitEncoding, TweakKeyComesFromTheConfigurationWithTheLibraryDefault)
{
    MapConfiguration none(std::map<std::string, std::string>{});
    MapConfiguration empty(std::map<std::string, std::string>{{"LUMOPellwireTweakKey", ""}});
    MapConfiguration set(std::map<std::string, std::string>{{"LUMOPellwireTweakKey", "override-0001"}});
    // Both a missing key and an empty value fall back to the default; only a non-empty value
    // overrides it.
    EXPECT_EQ(tweakKeyFromConfiguration(none), DEFAULT_TWEAK_KEY);
    EXPECT_EQ(tweakKeyFromConfiguration(empty), DEFAULT_TWEAK_KEY);
    EXPECT_EQ(tweakKeyFromConfiguration(set), "override-0001");
    EXPECT_EQ(DEFAULT_TWEAK_KEY.size(), 13u);
}

TEST(InitEncoding, TweaksThatAreNotAnObjectFailWithTheJsonTypeError)
{
    // A non-empty array is not an object, so merging the tweak key into it throws from the JSON
    // library during encode.
    const Init init(AuthStruct("t", "", "g", nlohmann::json::array({1})), ClientMetadata(), "i");
    EXPECT_THROW(init.encode(), nlohmann::json::type_error);
}

TEST(InitEncoding, OnlySetMetadataFieldsAreWrittenAndASetEmptyTextStays)
{
    ClientMetadata metadata;
    metadata.osName = std::string("iOS");
    // Set but empty, so it is still written as ""; fields never set are left out of the metadata
    // object.
    metadata.sdkVersion = std::string();
    const Init init(AuthStruct("", "", "g", nullptr), metadata, "i");
    const auto header = headerOf(init.encode());
    EXPECT_EQ(header["metadata"], nlohmann::json({{"os", "iOS"}, {"sdkv", ""}}));
    // The token member is written even when empty.
    EXPECT_EQ(header["token"], "");
}

TEST(StatusRecord, EncodesCodeAndTextOnly)
{
    // The third constructor argument (20104) is kept out of both encodings.
    EXPECT_EQ(Status(401, "Unauthorized", 0).encode(), R"({"code":401,"status":"Unauthorized"})");
    EXPECT_EQ(Status(200, "ok", 20104).to_json(), nlohmann::json({{"code", 200}, {"status", "ok"}}));
}

TEST(MultimapToJson, SingleNamesGiveStringsAndRepeatedNamesArraysInOrder)
{
    // An empty multimap gives null rather than {}, which is why a request without params or
    // headers omits those members.
    EXPECT_TRUE(multimapWithDuplicatesToJson({}).is_null());
    // Repeated C values keep insertion order z, y, x and are not sorted, while keys are.
    EXPECT_EQ(multimapWithDuplicatesToJson({{"B", "2"}, {"A", "1"}, {"B", "3"}, {"C", "z"}, {"C", "y"}, {"C", "x"}}),
              nlohmann::json({{"A", "1"}, {"B", {"2", "3"}}, {"C", {"z", "y", "x"}}}));
}

TEST(HttpMethodText, UnknownValuesArePost)
{
    EXPECT_EQ(to_string(HttpMethod::GET), "GET");
    EXPECT_EQ(to_string(HttpMethod::PUT), "PUT");
    EXPECT_EQ(to_string(HttpMethod::DELETE), "DELETE");
    EXPECT_EQ(to_string(HttpMethod::POST), "POST");
    // 7 matches none of the four methods and falls through to "POST".
    EXPECT_EQ(to_string(static_cast<HttpMethod>(7)), "POST");
}

TEST(UpstreamRequestEncoding, LogsTheBodySizeAndTheBodyWithSecretsMasked)
{
    // Captures lines logged under "Message::encode": the empty body logs only its size, the
    // 19-byte body also logs its text with the token masked.
    lumo::test::LogCapture log;
    upstreamRequest(HttpMethod::POST, {}, {}, "", {}, "a")->encode();
    upstreamRequest(HttpMethod::POST, {}, {}, R"({"token":"hunter2"})", {}, "b")->encode();
    EXPECT_EQ(log.messages("Message::encode"),
              (std::vector<std::string>{"Payload size 0", "Payload size 19",
                                        R"(Read Payload to string {"token":"***"})"}));
}

TEST(UpstreamRequestEncoding, BodyWithoutContentTypeIsSentAsJson)
{
    // No payload type is given, so the body goes out as application/json.
    const auto frame = test::text(upstreamRequest(HttpMethod::POST, {}, {}, "twelve bytes", {}, "x")->encode());
    EXPECT_NE(frame.find(R"("payload_size":12,"payload_type":"application/json")"), std::string::npos);
    // The last 14 bytes are the 12-byte body plus the closing CR LF.
    EXPECT_EQ(frame.substr(frame.size() - 14), "twelve bytes\r\n");
}

TEST(UpstreamRequestEncoding, NonUtf8TextFailsWithTheJsonTypeError)
{
    // \xff\xfe is not valid UTF-8, so dumping the header throws type_error from encode.
    EXPECT_THROW(upstreamRequest(HttpMethod::GET, {}, {{"X-Name", "\xff\xfe"}}, "", {}, "x")->encode(),
                 nlohmann::json::type_error);
}

}  // namespace
}  // namespace lumo::pellwire
