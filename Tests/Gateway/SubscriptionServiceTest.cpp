// The subscription service behind the local gateway, over a raw connection.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Pellwire/Protocol/Messages/Notification.h"
#include "SubscriptionService.h"
#include "Support/LocalGateway.h"
#include "TestPeer.h"

namespace lumo::test {
namespace {

namespace msg = lumo::pellwire::messages;

// The ES1 event published before the session is replayed first (event id 1), then
// subscription_established, which has no event id. Only then comes the event published while the
// establish was being handled (id 2), though it was published before the replay reached the
// client.
TEST(GatewaySubscriptions, AnEstablishReplaysAndConfirmsBeforeAnyLaterEventOfTheObject)
{
    gateway::SubscriptionService events;  // outlives the gateway, whose thread calls it
    LocalGateway gateway{false, TestPeer::NO_PINGS};
    // Registers the service with the gateway before any client connects.
    events.install(*gateway);
    events.publish("ES1", "list_item_added", {{"list_sid", "ES1"}});
    // Publishes the object's next event while the establish's replay is still to be sent.
    gateway->route("/publish", [&](const gateway::UpstreamRequest&, gateway::Connection&) {
        events.publish("ES1", "list_item_added", {{"list_sid", "ES1"}});
        return gateway::UpstreamResponse{};
    });

    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();
    // Registers for the service's event type so its notifications reach this context.
    client.putContext("ctx", {gateway::SubscriptionService::SYNC_EVENT_TYPE});
    client.next();
    const nlohmann::json establish{
        {"action", "establish"},
        {"correlation_id", 7},
        {"requests", {{{"object_sid", "ES1"}, {"object_type", "list"}, {"last_event_id", 0}}}}};
    // The /publish request is sent without waiting for the establish's answer, so the gateway
    // handles it straight after the establish.
    client.request(lumo::HttpMethod::POST, gateway::SubscriptionService::PATH, {}, {}, establish.dump());
    client.request(lumo::HttpMethod::GET, "/publish");

    std::vector<std::string> heard;
    // Replies to the two requests are skipped by the cast, which counts only notifications.
    while (heard.size() < 3)
    {
        auto message = client.next();
        ASSERT_TRUE(message);
        if (auto notification = std::dynamic_pointer_cast<msg::Notification>(message))
        {
            const auto body = nlohmann::json::parse(payloadText(notification->getPayload()));
            // value() gives JSON null when the event has no event_id, which dumps as "null".
            heard.push_back(body["event_type"].get<std::string>() + " " + body["event"].value("event_id", nlohmann::json()).dump());
        }
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"list_item_added 1", "subscription_established null",
                                               "list_item_added 2"}));
}

// Each of the four objects gets an update and then a removal, and ES2 one live event. The
// establish lists ES2 first and then the four removed objects. ES2 replays and is established.
// Each removed object fails with a 404 error in request order, and none of its events is replayed.
TEST(GatewaySubscriptions, AnEstablishForARemovedObjectFailsAsNotFoundAndReplaysNothing)
{
    gateway::SubscriptionService events;  // outlives the gateway, whose thread calls it
    LocalGateway gateway{false, TestPeer::NO_PINGS};
    events.install(*gateway);
    const std::vector<std::pair<std::string, std::string>> removed{
        {"ET1", "document"}, {"ES1", "list"}, {"MP1", "map"}, {"TO1", "stream"}};
    nlohmann::json requests{{{"object_sid", "ES2"}, {"object_type", "list"}, {"last_event_id", 0}}};
    for (const auto& [sid, type] : removed)
    {
        events.publish(sid, type + "_updated", {{type + "_sid", sid}});
        events.publish(sid, type + "_removed", {{type + "_sid", sid}});
        requests.push_back({{"object_sid", sid}, {"object_type", type}, {"last_event_id", 0}});
    }
    events.publish("ES2", "list_item_added", {{"list_sid", "ES2"}});

    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();
    client.putContext("ctx", {gateway::SubscriptionService::SYNC_EVENT_TYPE});
    client.next();
    client.request(lumo::HttpMethod::POST, gateway::SubscriptionService::PATH, {}, {},
                   nlohmann::json{{"action", "establish"}, {"correlation_id", 3}, {"requests", requests}}.dump());

    std::vector<std::string> heard;
    while (heard.size() < 6)
    {
        auto message = client.next();
        ASSERT_TRUE(message);
        if (auto notification = std::dynamic_pointer_cast<msg::Notification>(message))
        {
            const auto body = nlohmann::json::parse(payloadText(notification->getPayload()));
            const auto& event = body["event"];
            // A missing object_sid yields "", which leaves two spaces in the replayed event's
            // line.
            std::string line = body["event_type"].get<std::string>() + " " + event.value("object_sid", "") + " " +
                               body["correlation_id"].dump();
            if (event.contains("error"))
                line += " " + event["error"].dump();
            heard.push_back(line);
        }
    }
    const std::string notFound = R"({"code":54100,"message":"Object not found","status":404})";
    EXPECT_EQ(heard, (std::vector<std::string>{"list_item_added  3", "subscription_established ES2 3",
                                               "subscription_failed ET1 3 " + notFound,
                                               "subscription_failed ES1 3 " + notFound,
                                               "subscription_failed MP1 3 " + notFound,
                                               "subscription_failed TO1 3 " + notFound}));
    // The service keeps only ES2 as subscribed for this connection's number.
    EXPECT_EQ(events.subscribed(gateway->waitForConnection(1, TestPeer::WAIT)->number()),
              (std::set<std::string>{"ES2"}));
}

// Seven bodies, from non-JSON to a cancel with a valid record. The service counts every one as a
// request but notes a cancel only for a well-formed object record whose object_sid is a string.
TEST(GatewaySubscriptions, ACancelIsFoundAmongRequestsOfAnyShape)
{
    gateway::SubscriptionService events;  // outlives the gateway, whose thread calls it
    LocalGateway gateway{false, TestPeer::NO_PINGS};
    events.install(*gateway);

    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();
    const std::vector<std::string> bodies{
        "not json",
        R"(["cancel"])",
        R"({"action":7,"correlation_id":1,"requests":[]})",
        R"({"action":"cancel","correlation_id":2,"requests":{"object_sid":"ES1"}})",
        R"({"action":"cancel","correlation_id":3,"requests":["ES1",{"object_sid":5}]})",
        R"({"action":"establish","correlation_id":4,"requests":[{"object_sid":"ES1","object_type":"list"}]})",
        R"({"action":"cancel","correlation_id":5,"requests":[{"object_sid":"ES2","object_type":"list"}]})"};
    for (const auto& body : bodies)
        client.request(lumo::HttpMethod::POST, gateway::SubscriptionService::PATH, {}, {}, body);
    // Waits until all seven bodies are handled, malformed ones included, before checking.
    ASSERT_TRUE(events.waitForRequests(bodies.size(), TestPeer::WAIT));

    // ES2 comes from the one well-formed cancel record.
    EXPECT_TRUE(events.cancelSent("ES2"));
    EXPECT_FALSE(events.cancelSent("ES1"));  // only established, or named where no record is read
    // A numeric object_sid is not taken as the string "5".
    EXPECT_FALSE(events.cancelSent("5"));
}

}  // namespace
}  // namespace lumo::test
