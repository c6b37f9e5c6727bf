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

TEST(GatewaySubscriptions, AnEstablishReplaysAndConfirmsBeforeAnyLaterEventOfTheObject)
{
    gateway::SubscriptionService events;  // outlives the gateway, whose thread calls it
    LocalGateway gateway{false};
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
    client.putContext("ctx", {gateway::SubscriptionService::SYNC_EVENT_TYPE});
    client.next();
    const nlohmann::json establish{
        {"action", "establish"},
        {"correlation_id", 7},
        {"requests", {{{"object_sid", "ES1"}, {"object_type", "list"}, {"last_event_id", 0}}}}};
    client.request(lumo::HttpMethod::POST, gateway::SubscriptionService::PATH, {}, {}, establish.dump());
    client.request(lumo::HttpMethod::GET, "/publish");

    std::vector<std::string> heard;
    while (heard.size() < 3)
    {
        auto message = client.next();
        ASSERT_TRUE(message);
        if (auto notification = std::dynamic_pointer_cast<msg::Notification>(message))
        {
            const auto body = nlohmann::json::parse(payloadText(notification->getPayload()));
            heard.push_back(body["event_type"].get<std::string>() + " " + body["event"].value("event_id", nlohmann::json()).dump());
        }
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"list_item_added 1", "subscription_established null",
                                               "list_item_added 2"}));
}

}  // namespace
}  // namespace lumo::test
