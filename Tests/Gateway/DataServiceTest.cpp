// The data service behind the local gateway: decoding, frame checks and scripted answers.

#include <gtest/gtest.h>

#include "DataService.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Support/LocalGateway.h"
#include "TestPeer.h"

namespace lumo::test {
namespace {

namespace msg = lumo::pellwire::messages;
using gateway::DataAnswer;
using gateway::DataService;
using Multimap = std::multimap<std::string, std::string>;

// These headers pass every check. Each case below gives the request a fresh Orvalo-Request-Id,
// because reusing one is itself recorded as a violation.
const Multimap GOOD_HEADERS = {{"Orvalo-Sync-Client-Info", R"({"sdk":"lumo"})"},
                               {"Orvalo-Request-Id", "RQ0123456789abcdef0123456789abcdef"},
                               {"Content-Type", "application/json; charset=utf-8"}};

// Copies the good headers and changes only the request id.
Multimap headersWithRequestId(const std::string& id)
{
    Multimap headers = GOOD_HEADERS;
    headers.find("Orvalo-Request-Id")->second = id;
    return headers;
}

std::string replyText(const std::shared_ptr<msg::Reply>& reply)
{
    return payloadText(reply->getPayload());
}

class GatewayDataService : public ::testing::Test
{
protected:
    // The service is installed before the client's init, and the init reply is read here so each
    // test starts with no pending frames.
    void SetUp() override
    {
        service.install(*gateway);
        client.init("token");
        client.next();
    }

    // The service is declared before the gateway, so it is destroyed after the gateway and client
    // it is installed into.
    DataService service;
    LocalGateway gateway{false, TestPeer::NO_PINGS};
    TestPeer client{gateway.rawClientOptions()};
};

TEST_F(GatewayDataService, DecodesTheRequestAndAnswersAsScriptedWithAbsoluteUrls)
{
    service.script("POST", "/v3/Maps/MP1/Items",
                   DataAnswer{201, R"({"url":"{base}/v3/Maps/MP1/Items/k"})",
                              {{"Location", "{base}/v3/Maps/MP1/Items/k"}, {"Retry-After", "3"}}});
    // The query value "a%20b%26c" is recorded decoded as "a b&c". Encoding the & keeps it from
    // splitting the parameter.
    client.request(HttpMethod::POST, "/v3/Maps/MP1/Items", {{"From", "a%20b%26c"}}, GOOD_HEADERS, R"({"key":"k"})");
    auto reply = client.next<msg::Reply>();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->getHttpStatus());
    EXPECT_EQ(reply->getHttpStatus()->code, 201u);
    const std::string base = std::string("https://") + gateway::ClientPeer::HOST;
    EXPECT_EQ(replyText(reply), R"({"url":")" + base + R"(/v3/Maps/MP1/Items/k"})");
    const auto& headers = reply->getHttpHeaders();
    ASSERT_EQ(headers.count("Location"), 1u);
    EXPECT_EQ(headers.find("Location")->second, base + "/v3/Maps/MP1/Items/k");
    EXPECT_EQ(headers.find("Retry-After")->second, "3");

    // The script was for one request: the next one at that path finds nothing there.
    client.request(HttpMethod::GET, "/v3/Maps/MP1/Items/a%20b%2Fc", {}, headersWithRequestId("RQ" + std::string(32, 'b')));
    reply = client.next<msg::Reply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getHttpStatus()->code, 404u);

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, (Multimap{{"From", "a b&c"}}));
    EXPECT_EQ(requests[1].segments, (std::vector<std::string>{"v3", "Maps", "MP1", "Items", "a b/c"}));
    // Both requests keep to the frame rules: the POST has compact sorted JSON and the GET has no
    // body.
    EXPECT_EQ(service.violations(), std::vector<std::string>{});
}

// Each case sends one request and checks the violations recorded for that request alone.
TEST_F(GatewayDataService, RecordsEveryBreachOfTheRequestFrame)
{
    struct Case
    {
        HttpMethod method;
        Multimap headers;
        std::string body;
        std::string violation;
    } cases[] = {
        {HttpMethod::GET, headersWithRequestId("RQ" + std::string(32, '1')), R"({"a":1})", "a body on GET"},
        {HttpMethod::DELETE, headersWithRequestId("RQ" + std::string(32, '2')), R"({"a":1})", "a body on DELETE"},
        {HttpMethod::POST, {{"Orvalo-Request-Id", "RQ" + std::string(32, '3')}, {"Content-Type", "application/json; charset=utf-8"}},
         "", "missing or malformed Orvalo-Sync-Client-Info"},
        {HttpMethod::POST, headersWithRequestId("RQ" + std::string(32, 'A')), "", "missing or malformed Orvalo-Request-Id"},
        {HttpMethod::POST, GOOD_HEADERS, "", ""},  // the first use of that id is fine...
        {HttpMethod::POST, GOOD_HEADERS, "", "Orvalo-Request-Id used before"},
        {HttpMethod::POST,
         {{"Orvalo-Sync-Client-Info", "{}"}, {"Orvalo-Request-Id", "RQ" + std::string(32, '4')}, {"Content-Type", "application/json"}},
         "", "Content-Type is not application/json; charset=utf-8"},
        {HttpMethod::POST, headersWithRequestId("RQ" + std::string(32, '5')), R"({"b":1,"a":2})",
         "body is not compact JSON with sorted keys"},
        {HttpMethod::POST, headersWithRequestId("RQ" + std::string(32, '6')), R"({"a": 2})",
         "body is not compact JSON with sorted keys"},
        {HttpMethod::POST, headersWithRequestId("RQ" + std::string(32, '7')), R"({"data":{},"ttl":-1})", "ttl -1 in the body"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        client.request(c.method, "/v3/Documents", {}, c.headers, c.body);
        // The reply arrives only after the service has recorded the request, so it is safe to read
        // the requests next.
        ASSERT_TRUE(client.next<msg::Reply>());
        const auto requests = service.requests();
        // Even a request with a violation is recorded, so the count grows by one for each case.
        ASSERT_EQ(requests.size(), ++index);
        const auto& found = requests.back().violations;
        if (c.violation.empty()) {
            EXPECT_TRUE(found.empty()) << index;
        } else {
            ASSERT_EQ(found.size(), 1u) << c.violation;
            // The match is on a prefix: the recorded text may add details after the expected
            // words.
            EXPECT_EQ(found[0].compare(0, c.violation.size(), c.violation), 0) << found[0];
        }
    }
}

TEST(GatewayDataServiceDecoding, DecodesEscapesAndKeepsBrokenOnes)
{
    // Both %2f and %2F decode to a slash, and %c3%a9 decodes to the two bytes of é.
    EXPECT_EQ(DataService::percentDecode("a%20b%2fc%2F%c3%a9"), "a b/c/\xc3\xa9");
    EXPECT_EQ(DataService::percentDecode("100%"), "100%");
    // An escape with non-hex digits, or one cut short at the end, is kept as written rather than
    // rejected.
    EXPECT_EQ(DataService::percentDecode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace lumo::test
