/*
 * Drives the notification router's callbacks by hand and checks what a recording listener and the
 * fake notification client saw. Each test builds the router over the fake client, passed in both
 * of its first two positions, plus a parser and a listener. The tests cover which types are
 * subscribed and with which binding, how messages are parsed and flagged as sync events, when
 * transport availability is reported, that the router does not keep its listener alive, and that
 * it keeps one subscription handle per type until `detach`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <vector>

#include "HttpTransport/ITNPayload.h"
#include "Support/LogCapture.h"
#include "Sync/TSNotificationRouter.h"
#include "DocumentFakes.h"

namespace lumo {
namespace {

using notify::BindingType;
using notify::TransportStates;

// Records every listener call in arrival order, so a test can compare whole sequences.
struct RecordingListener : ITSNotificationListener
{
    void onMessage(std::shared_ptr<ITSJsonObject> message, bool isSyncEvent) override
    {
        messages.emplace_back(message, isSyncEvent);
    }
    void onTransportAvailabilityChanged(bool available) override { availability.push_back(available); }

    // Each message with its sync-event flag; a null message stands for text that did not parse.
    std::vector<std::pair<std::shared_ptr<ITSJsonObject>, bool>> messages;
    std::vector<bool> availability;
};

// Counts its own destruction through `released`, so a test sees when the router lets go of a
// handle.
struct Handle : notify::ISubscription
{
    explicit Handle(int* released) : released(released) {}
    ~Handle() override { ++*released; }
    void setPersistent(bool) override {}
    bool isPersistent() override { return false; }
    int* released;
};

// Wraps text as the payload a received notification carries.
std::shared_ptr<ITNPayload> payload(const std::string& text)
{
    return std::make_shared<TNPayloadHelper<std::string>>(text);
}

class NotificationRouter : public ::testing::Test
{
protected:
    int released = 0;  // outlives the router and the handles it keeps
    std::shared_ptr<sync_test::FakeNotificationClient> client = std::make_shared<sync_test::FakeNotificationClient>();
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<TSNotificationRouter> router =
        std::make_shared<TSNotificationRouter>(client, client, ITSFactory::createParser(), listener);
};

TEST_F(NotificationRouter, SubscribesTheFourTypesWithThePellwireBinding)
{
    router->registerForNotifications();
    const std::vector<std::pair<std::string, std::vector<BindingType>>> expected = {
        {"com.orvalo.lumo.cds.document", {BindingType::PELLWIRE}},
        {"com.orvalo.lumo.cds.list", {BindingType::PELLWIRE}},
        {"com.orvalo.lumo.cds.map", {BindingType::PELLWIRE}},
        {"orvalo.sync.event", {BindingType::PELLWIRE}},
    };
    // Compared as a vector, so each type must be subscribed exactly once, in this order, and only
    // with the Pellwire binding.
    EXPECT_EQ(client->subscribed, expected);
    // Registering adds one observer to the client, and `detach` removes it.
    EXPECT_EQ(client->observers, 1);
    router->detach();
    EXPECT_EQ(client->observers, 0);
}

TEST_F(NotificationRouter, FlagsOnlyTheWholeSyncEventTypeAndPassesUnparsableTextEmpty)
{
    // Only the exact type "orvalo.sync.event" sets the flag; "orvalo.sync.event.extra" does not,
    // and "not json" still arrives flagged, with a null message.
    router->onReceivedNotification(BindingType::PELLWIRE, "orvalo.sync.event", payload(R"({"event_type":"x"})"));
    router->onReceivedNotification(BindingType::PELLWIRE, "com.orvalo.lumo.cds.list", payload(R"({"list_sid":"ES1"})"));
    router->onReceivedNotification(BindingType::PELLWIRE, "orvalo.sync.event.extra", payload("{}"));
    router->onReceivedNotification(BindingType::PELLWIRE, "orvalo.sync.event", payload("not json"));
    ASSERT_EQ(listener->messages.size(), 4u);
    EXPECT_TRUE(listener->messages[0].second);
    ASSERT_TRUE(listener->messages[0].first);
    EXPECT_EQ(listener->messages[0].first->serialize(), R"({"event_type":"x"})");
    EXPECT_FALSE(listener->messages[1].second);
    EXPECT_FALSE(listener->messages[2].second);
    EXPECT_TRUE(listener->messages[3].second);
    EXPECT_FALSE(listener->messages[3].first);
}

TEST_F(NotificationRouter, OnlyTheConnectedPellwireBindingIsAvailable)
{
    // Every type is subscribed first, so only the transport state decides availability.
    for (const char* type : TSNotificationRouter::MESSAGE_TYPES)
        router->onSubscribed(type, std::make_shared<Handle>(&released));
    test::LogCapture log;
    for (const auto state : {TransportStates::Connecting, TransportStates::Connected, TransportStates::Disconnected,
                             TransportStates::Denied, TransportStates::Error}) {
        router->onTransportStateChanged(state, BindingType::PELLWIRE);
    }
    router->onTransportStateChanged(TransportStates::Connected, BindingType::APN);
    // One entry per Pellwire state, and only Connected gives true; the APN change adds no entry.
    EXPECT_EQ(listener->availability, (std::vector<bool>{false, true, false, false, false}));
    EXPECT_EQ(log.messages("TSNotificationRouter").size(), 5u);
}

TEST_F(NotificationRouter, TheTransportIsAvailableOnlyOnceEveryTypeIsSubscribed)
{
    // Confirmations and changes reach the connection only for subscribed types: until the last
    // subscription a connected transport is not available, and that subscription makes it so.
    const auto& types = TSNotificationRouter::MESSAGE_TYPES;
    router->onSubscribed(types[0], std::make_shared<Handle>(&released));
    // Connected with one type of four subscribed reports false.
    router->onTransportStateChanged(TransportStates::Connected, BindingType::PELLWIRE);
    router->onSubscribed(types[1], std::make_shared<Handle>(&released));
    // Types 1 and 2 add no report while one type is still missing.
    router->onSubscribed(types[2], std::make_shared<Handle>(&released));
    EXPECT_EQ(listener->availability, (std::vector<bool>{false}));
    // The last type turns the connected transport available: false, then true.
    router->onSubscribed(types[3], std::make_shared<Handle>(&released));
    EXPECT_EQ(listener->availability, (std::vector<bool>{false, true}));
    router->onSubscribed(types[3], std::make_shared<Handle>(&released));  // a replacement changes nothing
    router->onTransportStateChanged(TransportStates::Connecting, BindingType::PELLWIRE);
    // Connecting reports false and the next Connected reports true again, while the replacement
    // before them added nothing.
    router->onTransportStateChanged(TransportStates::Connected, BindingType::PELLWIRE);
    EXPECT_EQ(listener->availability, (std::vector<bool>{false, true, false, true}));

    // Subscribed before the connection: the connection makes it available, as before.
    auto other = std::make_shared<RecordingListener>();
    // A second router on the same client, subscribed to all four types before any connection,
    // reports nothing until Connected.
    auto early = std::make_shared<TSNotificationRouter>(client, client, ITSFactory::createParser(), other);
    for (const char* type : types)
        early->onSubscribed(type, std::make_shared<Handle>(&released));
    EXPECT_TRUE(other->availability.empty());
    early->onTransportStateChanged(TransportStates::Connected, BindingType::PELLWIRE);
    EXPECT_EQ(other->availability, (std::vector<bool>{true}));
}

TEST_F(NotificationRouter, DropsEverythingOnceTheListenerIsGone)
{
    // Counts into a record that outlives it: a router that kept its listener alive would be
    // seen still calling it.
    struct Counting : ITSNotificationListener
    {
        explicit Counting(std::shared_ptr<std::atomic<int>> calls) : calls(std::move(calls)) {}
        void onMessage(std::shared_ptr<ITSJsonObject>, bool) override { ++*calls; }
        void onTransportAvailabilityChanged(bool) override { ++*calls; }
        std::shared_ptr<std::atomic<int>> calls;
    };
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto counting = std::make_shared<Counting>(calls);
    auto routing = std::make_shared<TSNotificationRouter>(client, client, ITSFactory::createParser(), counting);
    // Each delivery makes two listener calls: one message, one availability change.
    const auto deliver = [&] {
        routing->onReceivedNotification(BindingType::PELLWIRE, "orvalo.sync.event", payload("{}"));
        routing->onTransportStateChanged(TransportStates::Connected, BindingType::PELLWIRE);
    };
    deliver();
    EXPECT_EQ(calls->load(), 2);
    counting.reset();
    deliver();
    // The count stays 2, so the router made neither call once its listener was gone.
    EXPECT_EQ(calls->load(), 2);
}

TEST_F(NotificationRouter, KeepsOneHandlePerTypeUntilDetached)
{
    router->onSubscribed("orvalo.sync.event", std::make_shared<Handle>(&released));
    router->onSubscribed("orvalo.sync.event", std::make_shared<Handle>(&released));
    // The replaced handle is destroyed at once, while the new one is kept.
    EXPECT_EQ(released, 1) << "a second handle for a type replaces the first";
    router->onSubscribed("com.orvalo.lumo.cds.map", std::make_shared<Handle>(&released));
    router->detach();
    // Detaching destroys the two handles still kept: the sync-event one and the map one, for a
    // total of 3.
    EXPECT_EQ(released, 3);
}

}  // namespace
}  // namespace lumo
