// Upstream requests: decoded on the gateway's side and routed by path to in-process handlers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestPeer.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Support/LocalGateway.h"

namespace lumo::test {
namespace {

namespace msg = lumo::pellwire::messages;
using gateway::Connection;
using gateway::UpstreamRequest;
using gateway::UpstreamResponse;

// SetUp starts the session and reads its init reply, so each test's next() answers its own
// requests.
class GatewayUpstream : public ::testing::Test
{
protected:
    void SetUp() override
    {
        client.init("token");
        client.next();
    }

    // Declared before client, which is built from the gateway's options.
    LocalGateway gateway{false, TestPeer::NO_PINGS};
    TestPeer client{gateway.rawClientOptions()};
};

// The handler sees the request decoded, and its status, headers and body come back inside the
// reply. The outer status is 200 and the HTTP status is the handler's 201.
TEST_F(GatewayUpstream, HandsTheDecodedRequestToTheHandlerAndCarriesItsResponseBack)
{
    std::optional<UpstreamRequest> seen;
    // Copies the request out so it can be checked after the reply arrives.
    gateway->route("/v3/Documents", [&](const UpstreamRequest& request, Connection&) {
        seen = request;
        UpstreamResponse response;
        response.code = 201;
        response.statusText = "Created";
        // The repeated Set-Cookie header survives as two entries.
        response.headers = {{"ETag", "a"}, {"Set-Cookie", "x"}, {"Set-Cookie", "y"}};
        response.body = R"({"sid":"ET1"})";
        return response;
    });

    // Parameters are given out of order with a repeated key. The handler sees them sorted by key,
    // with a's values in the order given.
    const auto id = client.request(lumo::HttpMethod::POST, "/v3/Documents",
                                   {{"b", "2"}, {"a", "1"}, {"a", "3"}},
                                   {{"Content-Type", "application/json"}, {"X-Key", "1"}, {"X-Key", "2"}},
                                   R"({"data":{}})");
    auto reply = client.next<msg::Reply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getId(), id);
    EXPECT_EQ(reply->getStatus().code, 200u);
    ASSERT_TRUE(reply->getHttpStatus());
    EXPECT_EQ(reply->getHttpStatus()->code, 201u);
    EXPECT_EQ(reply->getHttpStatus()->status, "Created");
    EXPECT_EQ(reply->getHttpHeaders().count("Set-Cookie"), 2u);
    EXPECT_EQ(payloadText(reply->getPayload()), R"({"sid":"ET1"})");
    EXPECT_EQ(reply->getPayload()->type, "application/json");

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->id, id);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->host, TestPeer::HOST);
    EXPECT_EQ(seen->path, "/v3/Documents");
    EXPECT_EQ(seen->activeGrant, "data_sync");
    EXPECT_EQ(seen->params, (std::multimap<std::string, std::string>{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
    EXPECT_EQ(seen->headers.count("X-Key"), 2u);
    // Header lookup ignores case: "content-type" finds Content-Type.
    EXPECT_EQ(seen->header("content-type"), "application/json");
    EXPECT_EQ(seen->body, R"({"data":{}})");
    EXPECT_EQ(seen->payloadType, "application/json");
}

// The longest matching registered prefix wins, and only on whole segments. /v3/ListsX therefore
// falls back to /v3, and a path no prefix matches gets a 404.
TEST_F(GatewayUpstream, RoutesByTheLongestPathPrefixAndAnswersUnknownPathsWith404)
{
    auto answer = [](std::string name) {
        return [name](const UpstreamRequest&, Connection&) {
            UpstreamResponse response;
            response.body = name;
            response.contentType = "text/plain";
            return response;
        };
    };
    gateway->route("/v3", answer("v3"));
    gateway->route("/v3/Lists", answer("lists"));

    struct Case
    {
        std::string path;
        unsigned httpStatus;
        std::string body;
    };
    const Case cases[] = {
        {"/v3/Lists/ES1/Items", 200, "lists"},
        {"/v3/Lists", 200, "lists"},
        {"/v3/ListsX", 200, "v3"},  // a prefix only matches whole path segments
        {"/v3", 200, "v3"},
        {"/v4/Subscriptions", 404, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        client.request(lumo::HttpMethod::GET, c.path);
        auto reply = client.next<msg::Reply>();
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->getHttpStatus());
        EXPECT_EQ(reply->getHttpStatus()->code, c.httpStatus);
        if (c.httpStatus == 200)
            EXPECT_EQ(payloadText(reply->getPayload()), c.body);
        else
        {
            // The 404 body is JSON with the status, an integer code and a message.
            auto body = nlohmann::json::parse(payloadText(reply->getPayload()));
            EXPECT_EQ(body["status"], 404);
            EXPECT_TRUE(body["code"].is_number_integer());
            EXPECT_TRUE(body["message"].is_string());
        }
    }
}

// A handler's exception becomes an HTTP 500 whose JSON message is the exception's text.
TEST_F(GatewayUpstream, AHandlerThatFailsGivesA500AndTheGatewayGoesOn)
{
    gateway->route("/boom", [](const UpstreamRequest&, Connection&) -> UpstreamResponse {
        throw std::runtime_error("handler failed");
    });
    client.request(lumo::HttpMethod::DELETE, "/boom");
    auto reply = client.next<msg::Reply>();
    ASSERT_TRUE(reply && reply->getHttpStatus());
    EXPECT_EQ(reply->getHttpStatus()->code, 500u);
    EXPECT_EQ(nlohmann::json::parse(payloadText(reply->getPayload()))["message"], "handler failed");

    // An answer that cannot be encoded (a header that is not UTF-8) is refused the same way.
    gateway->route("/bad-answer", [](const UpstreamRequest&, Connection&) {
        UpstreamResponse response;
        response.headers.emplace("X-Bad", "\xff\xfe");
        return response;
    });
    const auto id = client.request(lumo::HttpMethod::GET, "/bad-answer");
    auto refused = client.next<msg::Reply>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getId(), id);
    // This refusal is in the reply's own status, not an HTTP status.
    EXPECT_EQ(refused->getStatus().code, 500u);
    // The gateway still serves requests after both failures.
    client.request(lumo::HttpMethod::DELETE, "/boom");
    EXPECT_TRUE(client.next<msg::Reply>());
}

}  // namespace
}  // namespace lumo::test
