// The subscription manager end to end: a real Pellwire client and notification client against
// the local gateway's subscription service, with a stand-in object.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Notify/INotificationClient.h"
#include "SubscriptionFakes.h"
#include "SubscriptionService.h"
#include "Support/GatewayFixture.h"
#include "Support/LogCapture.h"
#include "SyncFakes.h"
#include "Sync/TSNotificationRouter.h"

namespace lumo::sync_test {
namespace {

using gateway::SubscriptionReply;
using gateway::SubscriptionService;
using nlohmann::json;

// Runs the subscription manager against the local gateway's subscription service, with a real
// notification client and router in between. SetUp installs the service on the gateway, builds the
// client, a service provider, the TSSubscriptions manager and a TSNotificationRouter over them,
// registers the router and connects last; TearDown stops the manager before detaching the router
// and shutting the client down. Each test scripts the service's reply and confirmations,
// subscribes FakeObject instances, and waits with waitUntil for recorded requests, reached states
// and told events. This helper starts from the wire timings and takes the sync section of the
// subscription timings.
Timings subscriptionWireTimings()
{
    Timings timings = test::wireTimings();
    timings.sync = subscriptionTimings().sync;
    timings.sync.requestTimeout = EVENTUALLY;  // replies that come must never time out
    return timings;
}

// Members are built in declaration order, so the service and the gateway fixture exist before
// SetUp builds the client, provider, manager and router on top of them.
class SubscriptionsOverTheWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before the client is built and connected, so even the first connection's
        // subscription requests are answered by it.
        service.install(*wire.gateway);
        client = notify::NotificationClientFactory::CreateNotificationClient(wire.pool, nullptr, "token", wire.pellwire,
                                                                             wire.configuration, wire.timings);
        client->Init("data_sync");
        const auto parser = ITSFactory::createParser();
        // The provider holds the transport only through a weak_ptr; the gateway fixture keeps it
        // alive for the whole test.
        services = std::make_shared<TSServiceProvider>(wire.pool, wire.configuration, parser, client,
                                                       std::weak_ptr<ITNHttpTransport>(wire.pellwire),
                                                       SyncFixture::CLIENT_INFO, wire.timings);
        manager = std::make_shared<TSSubscriptions>(wire.pool, services, parser);
        // The client is passed twice and the manager last, so notifications the router receives
        // are handed on to this manager.
        router = std::make_shared<TSNotificationRouter>(client, client, parser, manager);
        router->registerForNotifications();
        // Connecting only after the chain is complete means nothing arriving on the first
        // connection finds the router or manager unbuilt.
        wire.pellwire->connect();
    }
    void TearDown() override
    {
        // The manager stops first so no retry, window or renewal sends while the rest is torn
        // down; the router is detached before the client it listens to shuts down.
        manager->shutdown();
        router->detach();
        client->Shutdown();
        router.reset();
        client.reset();
    }

    /// The body of the `n`th subscription request (from 1).
    json request(std::size_t n)
    {
        // If too few requests came, the expectation fails and an empty json is returned instead of
        // indexing past the end, so the caller's checks fail rather than crash.
        EXPECT_TRUE(service.waitForRequests(n, EVENTUALLY)) << "request " << n;
        const auto all = service.requests();
        return all.size() >= n ? all[n - 1].body : json();
    }
    /// The first subscription request that satisfies `match`, once it has come.
    json requestWhere(const std::function<bool(const json&)>& match)
    {
        json found;
        // Keeps the first matching body in arrival order; if waitUntil gives up, the expectation
        // fails and found stays an empty json.
        EXPECT_TRUE(waitUntil([&] {
            for (const auto& r : service.requests())
                if (match(r.body)) {
                    found = r.body;
                    return true;
                }
            return false;
        }));
        return found;
    }
    static std::vector<std::string> sids(const json& body)
    {
        std::vector<std::string> out;
        for (const auto& r : body["requests"])
            out.push_back(r["object_sid"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Each recorded event reads type|flag|json, e.g. "document_updated|1|{...}"; the text after
    // the last '|' is parsed and its event_id collected in the order told.
    static std::vector<long long> eventIds(FakeObject& object)
    {
        std::vector<long long> ids;
        for (const auto& event : object.events())
            ids.push_back(json::parse(event.substr(event.rfind('|') + 1))["event_id"]);
        return ids;
    }

    SubscriptionService service;  // outlives the gateway, whose thread calls it
    test::GatewayFixture wire{{{"LUMOSubscriptionServiceAddr", "https://cds.test"}}, subscriptionWireTimings()};
    std::shared_ptr<notify::INotificationClient> client;
    std::shared_ptr<TSServiceProvider> services;
    std::shared_ptr<TSSubscriptions> manager;
    std::shared_ptr<TSNotificationRouter> router;
};

TEST_F(SubscriptionsOverTheWire, AnObjectIsEstablishedAndReceivesItsEventsInOrder)
{
    // A first value of 10000, against 200 in the retry test, keeps an unconfirmed batch from being
    // resent while this test waits.
    service.setReply(SubscriptionReply{10000, 100, 0});
    // Changes 1 and 2 exist before anyone subscribes; with last_event_id 1 the replay brings only
    // change 2, and change 3, published after establishment, comes live, so the object hears 2
    // then 3.
    service.publish("ET1", "document_updated", {{"document_sid", "ET1"}});
    service.publish("ET1", "document_updated", {{"document_sid", "ET1"}});
    auto object = std::make_shared<FakeObject>("ET1", "document", 1);
    manager->subscribe(object);
    const json first = request(1);
    EXPECT_EQ(first["action"], "establish");
    EXPECT_EQ(first["requests"], (json::array({{{"last_event_id", 1}, {"object_sid", "ET1"}, {"object_type", "document"}}})));
    // Waiting for state 3, which the confirmation brings, puts the next publish after the replay.
    ASSERT_TRUE(waitUntil([&] { return object->lastState() == 3; }));
    service.publish("ET1", "document_updated", {{"document_sid", "ET1"}});
    service.publish("ET2", "document_updated", {{"document_sid", "ET2"}});  // not subscribed: not sent
    ASSERT_TRUE(waitUntil([&] { return object->events().size() == 2; }));
    EXPECT_EQ(eventIds(*object), (std::vector<long long>{2, 3}));
    EXPECT_EQ(object->events()[0].substr(0, 19), "document_updated|1|");
    // The first connection holds ET1 alone; ET2 was published to but never subscribed.
    EXPECT_EQ(service.subscribed(1), std::set<std::string>{"ET1"});
}

TEST_F(SubscriptionsOverTheWire, AfterADroppedConnectionEveryObjectIsEstablishedAgain)
{
    service.setReply(SubscriptionReply{10000, 100, 0});
    auto object = std::make_shared<FakeObject>("ET1", "document", 0);
    manager->subscribe(object);
    ASSERT_TRUE(waitUntil([&] { return object->lastState() == 3; }));
    // Raising the id after establishment lets the check below show the new establish reads the
    // object's current id, not the 0 it subscribed with.
    object->eventId = 4;
    const auto established = object->states().size();
    auto first = wire.gateway->waitForConnection(1, EVENTUALLY);
    ASSERT_TRUE(first);
    // Cutting TCP makes the client reconnect; the gateway counts the new connection as 2.
    first->dropTcp();
    ASSERT_TRUE(wire.gateway->waitForConnection(2, EVENTUALLY));
    ASSERT_TRUE(waitUntil([&] { return service.subscribed(2).count("ET1") > 0; }));
    ASSERT_TRUE(waitUntil([&] { return object->states().size() > established && object->lastState() == 3; }));
    const auto all = service.requests();
    ASSERT_FALSE(all.empty());
    // The last request went over connection 2 and carries the raised id 4.
    EXPECT_EQ(all.back().connection, 2);
    EXPECT_EQ(all.back().body["requests"][0]["last_event_id"], 4);
}

TEST_F(SubscriptionsOverTheWire, AnUnsubscribedObjectIsCancelled)
{
    service.setReply(SubscriptionReply{10000, 100, 0});
    auto object = std::make_shared<FakeObject>("ET1", "document", 0);
    manager->subscribe(object);
    ASSERT_TRUE(waitUntil([&] { return object->lastState() == 3; }));
    // unsubscribe names the SID and the instance that subscribed; state 0 follows once the cancel
    // is confirmed.
    manager->unsubscribe("ET1", object.get());
    ASSERT_TRUE(waitUntil([&] { return object->lastState() == 0; }));
    EXPECT_EQ(sids(requestWhere([](const json& b) { return b["action"] == "cancel"; })), std::vector<std::string>{"ET1"});
    EXPECT_TRUE(service.subscribed(1).empty());
}

TEST_F(SubscriptionsOverTheWire, AnUnconfirmedBatchIsSentAgainAsRetried)
{
    // A window of 200 lets the batch whose confirmation is dropped be rolled back and resent soon;
    // only that first confirmation is dropped.
    service.setReply(SubscriptionReply{200, 100, 0});
    service.dropConfirmations(1);
    auto object = std::make_shared<FakeObject>("ET1", "document", 0);
    manager->subscribe(object);
    EXPECT_EQ(request(1)["retried_requests"], 0);
    const json second = requestWhere([](const json& b) { return b["retried_requests"] == 1; });
    EXPECT_EQ(sids(second), std::vector<std::string>{"ET1"});
    EXPECT_TRUE(waitUntil([&] { return object->lastState() == 3; }));
}

TEST_F(SubscriptionsOverTheWire, InterruptedAndFailedConfirmationsReachTheManager)
{
    service.setReply(SubscriptionReply{10000, 100, 0});
    // An interrupted replay makes the manager send ET1's establish again, counted as retried.
    service.interruptConfirmations(1);
    auto object = std::make_shared<FakeObject>("ET1", "document", 0);
    manager->subscribe(object);
    EXPECT_EQ(sids(requestWhere([](const json& b) { return b["retried_requests"] == 1; })), std::vector<std::string>{"ET1"});
    ASSERT_TRUE(waitUntil([&] { return object->lastState() == 3; }));

    // The next confirmation is a failure: ET2 hears the service's code and message, and the
    // service keeps no subscription for it.
    service.failConfirmations(1);
    auto refused = std::make_shared<FakeObject>("ET2", "document", 0);
    manager->subscribe(refused);
    ASSERT_TRUE(waitUntil([&] { return !refused->errors().empty(); }));
    EXPECT_EQ(refused->errors()[0].code, 54007u);
    EXPECT_EQ(refused->errors()[0].message, "denied");
    EXPECT_EQ(service.subscribed(1).count("ET2"), 0u);
}

TEST_F(SubscriptionsOverTheWire, ASuccessorSubscribingWhileItsPredecessorsEstablishIsSentIsEstablishedFromItsOwnRead)
{
    // The predecessor's establish is being built when the successor, which read the stored
    // change, subscribes and the predecessor is freed: the successor is established by its own
    // establish and hears its outcome; a change stored afterwards by another client reaches it.
    struct Case
    {
        const char* what;
        int refusals;  ///< of the next establishes: the predecessor's, then the successor's
    } cases[] = {{"predecessor's confirmed", 0}, {"predecessor's refused", 1}, {"both refused", 2}};
    service.setReply(SubscriptionReply{10000, 100, 0});
    test::LogCapture log;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sid = "ET" + std::to_string(++n);
        service.failConfirmations(c.refusals);
        service.publish(sid, "document_updated", {{"document_sid", sid}});
        // holdAt stops the manager's thread at that log line, so the successor subscribes and the
        // predecessor is freed while the predecessor's establish waits to be sent.
        auto sending = log.holdAt("Sending 1 subscription request(s) for action: establish");
        auto predecessor = std::make_shared<FakeObject>(sid, "document", 0);
        manager->subscribe(predecessor);
        ASSERT_TRUE(sending->waitUntilHeld(EVENTUALLY));
        auto successor = std::make_shared<FakeObject>(sid, "document", 1);
        manager->subscribe(successor);
        predecessor.reset();
        sending->open();
        // value() gives 0 when last_event_id is absent; the predecessor's establish carries 0, so
        // only the successor's own establish with 1 matches.
        const json own = requestWhere([&](const json& b) {
            return sids(b) == std::vector<std::string>{sid} && b["requests"][0].value("last_event_id", 0) == 1;
        });
        ASSERT_EQ(own["action"], "establish") << "the successor rides on the predecessor's establish";
        // With both refused the successor gets the error, saw state 1 exactly once and never state
        // 3.
        if (c.refusals == 2) {
            ASSERT_TRUE(waitUntil([&] { return !successor->errors().empty(); }));
            EXPECT_EQ(successor->errors()[0].code, 54007u);
            const auto states = successor->states();  // Receiving too, for a replayed change
            EXPECT_EQ(std::count(states.begin(), states.end(), 1), 1);
            EXPECT_EQ(std::count(states.begin(), states.end(), 3), 0);
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return successor->lastState() == 3; }));
        EXPECT_TRUE(successor->errors().empty());
        service.publish(sid, "document_updated", {{"document_sid", sid}});
        ASSERT_TRUE(waitUntil([&] {
            const auto ids = eventIds(*successor);
            return std::find(ids.begin(), ids.end(), 2) != ids.end();
        }));
    }
}

TEST_F(SubscriptionsOverTheWire, TheLastInstanceToLeaveGivesBackThePredecessorsSubscription)
{
    // The predecessor is established; the successor's own establish is refused, or its replay
    // interrupted, and the successor leaves before it is sent again: nothing stays subscribed.
    struct Case
    {
        const char* what;
        std::function<void()> fault;
        bool resent;  ///< the successor's establish is sent again, unless it has left first
    } cases[] = {{"refused", [&] { service.failConfirmations(1); }, false},
                 {"replay interrupted", [&] { service.interruptConfirmations(1); }, true}};
    service.setReply(SubscriptionReply{10000, 100, 0});
    test::LogCapture log;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sid = "ET" + std::to_string(++n);
        auto predecessor = std::make_shared<FakeObject>(sid, "document", 0);
        manager->subscribe(predecessor);
        // Waiting for state 3 and an idle manager places the fault after the predecessor's
        // confirmation, so it hits the successor's establish.
        ASSERT_TRUE(waitUntil([&] { return predecessor->lastState() == 3 && !manager->isActive(); }));
        c.fault();
        auto sending = log.holdAt("Sending 1 subscription request(s) for action: establish");
        auto successor = std::make_shared<FakeObject>(sid, "document", 0);
        manager->subscribe(successor);
        predecessor.reset();
        ASSERT_TRUE(sending->waitUntilHeld(EVENTUALLY));
        if (c.resent) {
            // The manager's retry after the interruption is held, the successor leaves meanwhile,
            // and the attempt then runs with no instance left.
            auto resend = log.holdAt("retrierAttempt");
            sending->open();
            ASSERT_TRUE(resend->waitUntilHeld(EVENTUALLY));
            manager->unsubscribe(sid, successor.get());
            resend->open();
        } else {
            sending->open();
            ASSERT_TRUE(waitUntil([&] { return !successor->errors().empty(); }));
            manager->unsubscribe(sid, successor.get());
        }
        ASSERT_TRUE(waitUntil([&] { return service.subscribed(1).count(sid) == 0 && !manager->isActive(); }))
            << "the service keeps the predecessor's subscription";
    }
}

TEST_F(SubscriptionsOverTheWire, TheTimeToLiveRenewsTheSubscriptionsWithItsReason)
{
    // A last value of 1 has the service ask for renewal about a second after the subscription is
    // made.
    service.setReply(SubscriptionReply{10000, 100, 1});
    auto object = std::make_shared<FakeObject>("ET1", "document", 0);
    manager->subscribe(object);
    EXPECT_FALSE(request(1).contains("reason"));
    const json renewed = requestWhere([](const json& b) { return b.contains("reason"); });  // a second later
    EXPECT_EQ(renewed["reason"], "ttl");
    EXPECT_EQ(sids(renewed), std::vector<std::string>{"ET1"});
}

}  // namespace
}  // namespace lumo::sync_test
