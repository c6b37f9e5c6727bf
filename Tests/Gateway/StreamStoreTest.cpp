// The gateway's message streams, asked directly: statuses, answers and what a request leaves.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StreamStore.h"
#include "SubscriptionService.h"

namespace lumo::test {
namespace {

using gateway::StreamStore;
using nlohmann::json;

class GatewayStreamStore : public ::testing::Test
{
protected:
    gateway::UpstreamResponse ask(const std::string& method, const std::vector<std::string>& segments,
                                  const std::string& body = "")
    {
        gateway::UpstreamRequest request;
        request.host = "cds.test";
        request.method = method;
        for (const auto& segment : segments)
            request.path += "/" + segment;
        request.body = body;
        return store.handle(request, segments);
    }

    // Declared before store so it is built first; store is constructed from it.
    gateway::SubscriptionService events;
    StreamStore store{events};
};

// A created stream answers 201 with its sid, URLs built from the request host and that sid, the
// unique name given and an expiry as a string.
TEST_F(GatewayStreamStore, StreamsAreCreatedOpenedPublishedToAndRemoved)
{
    const auto created = ask("POST", {"v3", "Streams"}, R"({"ttl":60,"unique_name":"a/b"})");
    ASSERT_EQ(created.code, 201u);
    const auto stream = json::parse(created.body);
    const std::string sid = stream["sid"];
    EXPECT_EQ(stream["url"], "https://cds.test/v3/Streams/" + sid);
    EXPECT_EQ(stream["links"]["messages"], "https://cds.test/v3/Streams/" + sid + "/Messages");
    EXPECT_EQ(stream["unique_name"], "a/b");
    EXPECT_TRUE(stream["date_expires"].is_string());

    // Rows run in order, each on the state the earlier ones left. The name taken by the first
    // stream gives 409. A stream is found by name or sid. A message needs object data, so 7 and
    // non-JSON give 400. Deleting gives 204, after which both the stream and its name are gone, so
    // the last create succeeds again.
    const struct
    {
        const char* method;
        std::vector<std::string> segments;
        const char* body;
        unsigned status;
    } cases[] = {
        {"POST", {"v3", "Streams"}, R"({"unique_name":"a/b"})", 409},
        {"GET", {"v3", "Streams", "a/b"}, "", 200},
        {"GET", {"v3", "Streams", sid}, "", 200},
        {"GET", {"v3", "Streams", "missing"}, "", 404},
        {"POST", {"v3", "Streams", sid}, R"({"ttl":5})", 200},
        {"POST", {"v3", "Streams", sid, "Messages"}, R"({"data":{"n":1}})", 201},
        {"POST", {"v3", "Streams", sid, "Messages"}, R"({"data":7})", 400},
        {"POST", {"v3", "Streams", sid, "Messages"}, "not json", 400},
        {"GET", {"v3", "Streams", sid, "Messages"}, "", 404},
        {"DELETE", {"v3", "Streams", sid}, "", 204},
        {"GET", {"v3", "Streams", sid}, "", 404},
        {"POST", {"v3", "Streams", sid, "Messages"}, R"({"data":{}})", 404},
        {"POST", {"v3", "Streams"}, R"({"unique_name":"a/b"})", 201},  // the name is free again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        const auto answer = ask(c.method, c.segments, c.body);
        EXPECT_EQ(answer.code, c.status) << answer.body;
        // A 201 on four segments is a published message, whose answer holds only its sid.
        if (c.status == 201 && c.segments.size() == 4) {
            const auto published = json::parse(answer.body);
            EXPECT_TRUE(published["sid"].is_string());
            EXPECT_EQ(published.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace lumo::test
