/*
 * Runs the notification client over a real Pellwire client connected to the local gateway fixture.
 * Subscriptions become notification contexts held by the gateway, and the gateway's notify calls
 * come back as deliveries. start builds the gateway, creates and initialises the client, adds a
 * transport-state recorder and subscribes to type A, all before connecting; TearDown takes them
 * down in reverse. One test checks ordered delivery of A, filtering of B and recovery after a
 * dropped TCP link; the other shortens the context lifetime so the client must replace the context
 * while delivery goes on.
 */
#include <gtest/gtest.h>


#include "NotifyFakes.h"
#include "Support/GatewayFixture.h"
#include "Notify/INotificationClient.h"

namespace lumo::notify {
namespace {

using namespace std::chrono_literals;
using lumo::test::GatewayFixture;
using test::RecordingSubscriber;
using test::RecordingTransportObserver;
using test::waitUntil;

/// The notification layer on a real Pellwire client, against the local gateway over a socket.
class EndToEnd : public ::testing::Test
{
protected:
    // The observer and the subscription are in place before connect, so the recorder sees every
    // state from the first connection on.
    void start(const Timings& timings = lumo::test::wireTimings())
    {
        wire = std::make_unique<GatewayFixture>(std::unordered_map<std::string, std::string>{}, timings);
        client = NotificationClientFactory::CreateNotificationClient(wire->pool, nullptr, "token", wire->pellwire,
                                                                     wire->configuration, timings);
        client->Init("data_sync");
        client->AddTransportObserver(states);
        client->Subscribe("A", {BindingType::PELLWIRE}, subscriber);
        wire->pellwire->connect();
    }
    void TearDown() override
    {
        // The client was built on the fixture's pool and Pellwire client, so it is shut down and
        // released before the fixture is destroyed.
        if (client) {
            client->RemoveTransportObserver(states);
            client->Shutdown();
            client.reset();
        }
        wire.reset();
    }

    /// Waits until the gateway holds a context for the type on the connection.
    bool contextFor(const std::string& type, int connection)
    {
        // connection is the gateway's ordinal for the connection, 1 for the first and 2 after the
        // reconnect; a null result after the minute fails the check.
        auto connected = wire->gateway->waitForConnection(connection, std::chrono::minutes(1));
        return connected && waitUntil([&] { return !connected->contextsFor(type).empty(); });
    }

    std::unique_ptr<GatewayFixture> wire;
    std::shared_ptr<INotificationClient> client;
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
    std::shared_ptr<RecordingTransportObserver> states = std::make_shared<RecordingTransportObserver>();
};

TEST_F(EndToEnd, ASubscriberReceivesItsTypeInOrderAndAgainAfterAReconnect)
{
    start();
    ASSERT_TRUE(contextFor("A", 1));
    ASSERT_TRUE(waitUntil([&] { return states->last() == 1; }));

    wire->gateway->notify("A", R"({"n":1})");
    wire->gateway->notify("B", R"({"n":2})");
    // This one carries its own envelope, including an id, yet the subscriber still sees only
    // {"n":3}, and in order between 1 and 4.
    wire->gateway->notify("A", R"({"orv_message_type":"A","orv_message_id":"m3","n":3})", false);
    wire->gateway->notify("A", R"({"n":4})");
    ASSERT_TRUE(waitUntil([&] { return subscriber->receivedCount() == 3; }));
    EXPECT_EQ(subscriber->receivedNotifications(),
              (std::vector<std::string>{"A|3|{\"n\":1}", "A|3|{\"n\":3}", "A|3|{\"n\":4}"}));

    // Dropping the TCP link of the first connection makes the Pellwire client reconnect, which
    // gives connection 2.
    wire->gateway->connections().at(0)->dropTcp();
    ASSERT_TRUE(contextFor("A", 2));  // put again on the new connection
    // At least four recorded states means both the loss of the first connection and the new one
    // have been reported.
    ASSERT_TRUE(waitUntil([&] { return states->last() == 1 && states->count() >= 4; }));
    wire->gateway->notify("A", R"({"n":5})");
    ASSERT_TRUE(waitUntil([&] { return subscriber->receivedCount() == 4; }));
    EXPECT_EQ(test::lastOf(subscriber->receivedNotifications()), "A|3|{\"n\":5}");
    EXPECT_EQ(states->values(), (std::vector<int>{2, 0, 1, 0, 1}));
}

TEST_F(EndToEnd, NotificationsGoOnAfterTheContextsLifetimeRanOut)
{
    Timings timings = lumo::test::wireTimings();
    // One second, so the lifetime runs out while the test is still waiting.
    timings.notify.notificationContextLifetime = std::chrono::seconds(1);
    start(timings);
    ASSERT_TRUE(contextFor("A", 1));
    auto connection = wire->gateway->connections().at(0);
    const auto first = connection->contextsFor("A").at(0);
    // The client deletes the context when its lifetime ends; a new one takes its place.
    ASSERT_TRUE(waitUntil([&] {
        auto ids = connection->contextsFor("A");
        // Exactly one context, with an id other than the first, means the old one was deleted and
        // a new one put.
        return ids.size() == 1 && ids[0] != first;
    }));
    wire->gateway->notify("A", R"({"n":1})");
    ASSERT_TRUE(waitUntil([&] { return subscriber->receivedCount() == 1; }));
}

}  // namespace
}  // namespace lumo::notify
