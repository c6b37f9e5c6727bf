// The subscription manager against a scripted transport: batches, confirmations, the delivery
// window, released failures, pokes and object events.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SubscriptionFakes.h"
#include "Support/Completes.h"
#include "Support/LogCapture.h"
#include "Sync/SyncErrors.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

using nlohmann::json;

// Drives TSSubscriptions against a scripted transport that answers each request with the next
// queued FakeAnswer and records every body for the tests to read back. The fixture builds a
// manager with jitter off; tests subscribe FakeObjects, switch transport availability, and hand
// notifications to onMessage as the router would, confirming a batch by its correlation_id.
// LogCapture holds the manager's thread at chosen log lines so subscribes, unsubscribes and
// shutdown can be interleaved with a send in progress. Most steps first wait for isActive() to
// turn false, since the manager works on its pool. OK_REPLY gives a 10 s window, batches of 100
// and no time to live.
const std::string OK_REPLY = R"({"estimated_delivery_in_ms":10000,"max_batch_size":100,"ttl_in_s":0})";

// Same shape as OK_REPLY with the caller's window, batch size and time to live; reply(0, 100, 0),
// for instance, gives a window of 0.
std::string reply(long long estimated, int batch, long long ttl)
{
    return json{{"estimated_delivery_in_ms", estimated}, {"max_batch_size", batch}, {"ttl_in_s", ttl}}.dump();
}

/// A manager over the fake transport, with short delays and no jitter.
class Subscriptions : public ::testing::Test
{
protected:
    // Tests can pass other timings; a jitterFactor of 0 makes retry and restart delays exact,
    // which the pause test's expected numbers rely on.
    explicit Subscriptions(Timings timings = subscriptionTimings()) : fixture({{"LUMOSubscriptionServiceAddr", "https://subs.test"}}, timings)
    {
        manager = std::make_shared<TSSubscriptions>(fixture.pool, fixture.services, ITSFactory::createParser());
        manager->jitterFactor = 0;
    }
    // Shutting down here stops timers and retries before the fixture's pool and transport are
    // destroyed.
    ~Subscriptions() override { manager->shutdown(); }

    // Kept in objects so every FakeObject outlives the manager's calls into it for the whole test.
    std::shared_ptr<FakeObject> object(const std::string& sid, std::int32_t lastEventId = 0)
    {
        auto made = std::make_shared<FakeObject>(sid, "document", lastEventId);
        objects.push_back(made);
        return made;
    }
    /// The body of the `n`th request (from 1), once it has been sent.
    json body(std::size_t n)
    {
        // Takes the transport mutex because the manager's thread appends bodies concurrently;
        // returns an empty json when fewer than n arrived, so the caller's checks fail instead of
        // reading past the end.
        EXPECT_TRUE(fixture.transport->waitForRequests(n)) << "request " << n;
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        if (fixture.transport->bodies.size() < n)
            return json();
        return json::parse(fixture.transport->bodies[n - 1]);
    }
    // Counts requests handed to the transport, including ones whose scripted answer was a failure.
    std::size_t sentCount() { return fixture.transport->sent().size(); }
    static std::vector<std::string> sids(const json& request)
    {
        std::vector<std::string> out;
        for (const auto& r : request["requests"])
            out.push_back(r["object_sid"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    /// Hands a notification to the manager as the router would.
    void notify(const json& message, bool isSyncEvent = true)
    {
        // Parsing from text gives the manager exactly what a notification's JSON would, in the
        // same parser type.
        auto parsed = ITSFactory::createParser()->parse(message.dump());
        manager->onMessage(parsed, isSyncEvent);
    }
    // A status of "interrupted" instead of "completed" makes the manager ask for the replay again.
    void confirm(const std::string& sid, long long id, const std::string& status = "completed")
    {
        notify({{"event_type", "subscription_established"},
                {"correlation_id", id},
                {"event", {{"object_sid", sid}, {"replay_status", status}}}});
    }

    /// An object established by the first request, with the manager idle again.
    std::shared_ptr<FakeObject> established(const std::string& sid)
    {
        fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
        manager->onTransportAvailabilityChanged(true);
        auto made = object(sid);
        manager->subscribe(made);
        confirm(sid, body(1)["correlation_id"]);
        EXPECT_TRUE(waitUntil([&] { return !manager->isActive(); }));
        return made;
    }

    SyncFixture fixture;
    std::shared_ptr<TSSubscriptions> manager;
    std::vector<std::shared_ptr<FakeObject>> objects;
};

TEST_F(Subscriptions, AnEstablishBatchCarriesItsBodyAndIsCommittedByItsConfirmation)
{
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    auto a = object("ET1", 7);
    auto b = object("ET2", -1);
    manager->subscribe(a);
    manager->subscribe(b);
    manager->subscribe(a);  // only logs
    // Availability comes after both subscribes, so ET1 and ET2 go out together in one batch.
    manager->onTransportAvailabilityChanged(true);
    json first = body(1);
    const auto sent = fixture.transport->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]->uri(), "https://subs.test/v4/Subscriptions");
    EXPECT_EQ(sent[0]->method(), HttpMethod::POST);
    EXPECT_EQ(first["event_protocol_version"], 3);
    EXPECT_EQ(first["action"], "establish");
    EXPECT_EQ(first["ttl_in_s"], -1);
    EXPECT_EQ(first["retried_requests"], 0);
    EXPECT_FALSE(first.contains("reason"));
    EXPECT_EQ(sids(first), (std::vector<std::string>{"ET1", "ET2"}));
    // Sending puts the object in state 1 only; state 3 waits for the confirmation.
    EXPECT_EQ(a->states(), std::vector<int>{1});
    for (const auto& r : first["requests"]) {
        EXPECT_EQ(r["object_type"], "document");
        // Each object's last_event_id is sent as given, -1 included.
        EXPECT_EQ(r["last_event_id"], r["object_sid"] == "ET1" ? 7 : -1);
    }
    const long long id = first["correlation_id"];
    confirm("ET1", id);
    EXPECT_EQ(a->states(), (std::vector<int>{1, 3}));
    confirm("ET1", id);  // the committed context's id is 0 now: ignored
    EXPECT_EQ(a->states(), (std::vector<int>{1, 3}));
}

TEST_F(Subscriptions, BatchesFollowTheServicesBatchSize)
{
    struct Case
    {
        int maxBatchSize;
        std::vector<std::size_t> sizes;
    } cases[] = {{2, {2, 2, 2}}, {0, {1, 1, 1, 1, 1, 1}}, {-1, {6}}};
    for (const auto& c : cases) {
        // A fresh fixture per case, because the batch size comes from the reply, which each case
        // scripts differently.
        SyncFixture local({{"LUMOSubscriptionServiceAddr", "https://subs.test"}}, subscriptionTimings());
        auto subs = std::make_shared<TSSubscriptions>(local.pool, local.services, ITSFactory::createParser());
        local.transport->queue(FakeAnswer::respond(200, reply(10000, c.maxBatchSize, 0)));
        subs->onTransportAvailabilityChanged(true);
        std::vector<std::shared_ptr<FakeObject>> made;
        made.push_back(std::make_shared<FakeObject>("ET0", "document", 0));
        subs->subscribe(made.back());
        ASSERT_TRUE(local.transport->waitForRequests(1));
        ASSERT_TRUE(waitUntil([&] { return !subs->isActive(); }));
        // Collected while the transport is away, sent together when it returns (a poke).
        subs->onTransportAvailabilityChanged(false);
        for (int i = 1; i < 6; ++i) {
            made.push_back(std::make_shared<FakeObject>("ET" + std::to_string(i), "document", 0));
            subs->subscribe(made.back());
        }
        subs->onTransportAvailabilityChanged(true);
        // One for ET0's first establish, plus one per expected batch.
        ASSERT_TRUE(local.transport->waitForRequests(1 + c.sizes.size())) << c.maxBatchSize;
        ASSERT_TRUE(waitUntil([&] { return !subs->isActive(); }));
        std::vector<std::size_t> sizes;
        {
            std::lock_guard<std::mutex> lock(local.transport->mutex);
            // Index 0 is ET0's lone first establish, so sizes are taken from index 1 onward.
            for (std::size_t i = 1; i < local.transport->bodies.size(); ++i)
                sizes.push_back(json::parse(local.transport->bodies[i])["requests"].size());
        }
        EXPECT_EQ(sizes, c.sizes) << c.maxBatchSize;
        subs->shutdown();
    }
}

TEST_F(Subscriptions, NothingIsSentBeforeTheTransportIsAvailable)
{
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    auto a = object("ET1");
    manager->subscribe(a);
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));  // the attempt cancelled the operation
    EXPECT_EQ(sentCount(), 0u);
    // Becoming available sends what was collected, ET1 in the first request.
    manager->onTransportAvailabilityChanged(true);
    EXPECT_EQ(sids(body(1)), std::vector<std::string>{"ET1"});
}

TEST_F(Subscriptions, AFailedBatchIsReleasedAndSentAgainByTheRetry)
{
    struct Case
    {
        const char* name;
        FakeAnswer failure;
    } cases[] = {
        {"transport failure", FakeAnswer::of(FakeAnswer::Kind::TransportFailure)},
        {"future with an exception", FakeAnswer::of(FakeAnswer::Kind::Reject)},
        {"send throws", FakeAnswer::of(FakeAnswer::Kind::Throw)},
        {"unreadable reply", FakeAnswer::respond(500, R"({"code":20500,"message":"busy"})")},
    };
    // Each failure is queued before an OK reply, so the second request must be the same batch sent
    // again with retried_requests 1.
    for (const auto& c : cases) {
        // No address setting here, so the request goes to the default address checked below.
        SyncFixture local({}, subscriptionTimings());
        auto subs = std::make_shared<TSSubscriptions>(local.pool, local.services, ITSFactory::createParser());
        subs->jitterFactor = 0;
        local.transport->queue(c.failure);
        local.transport->queue(FakeAnswer::respond(200, OK_REPLY));
        subs->onTransportAvailabilityChanged(true);
        auto a = std::make_shared<FakeObject>("ET1", "document", 3);
        subs->subscribe(a);
        ASSERT_TRUE(local.transport->waitForRequests(2)) << c.name;
        std::string second;
        {
            std::lock_guard<std::mutex> lock(local.transport->mutex);
            second = local.transport->bodies.at(1);
        }
        const json retried = json::parse(second);
        EXPECT_EQ(sids(retried), std::vector<std::string>{"ET1"}) << c.name;
        EXPECT_EQ(retried["retried_requests"], 1) << c.name;
        EXPECT_EQ(local.transport->sent().at(0)->uri(), "https://cds.us1.orvalo.com/v4/Subscriptions") << c.name;
        // The retried batch is answered, after which the manager idles.
        ASSERT_TRUE(waitUntil([&] { return !subs->isActive(); })) << c.name;
        subs->shutdown();
    }
}

TEST_F(Subscriptions, WithoutATransportTheRetrierGivesUpAndALaterSubscribeStartsAgain)
{
    // The retrying time holds a second attempt however late a busy machine runs the first.
    Timings timings = subscriptionTimings();
    timings.sync.subscriptionMaxRetryTime = 2s;
    SyncFixture local({}, timings);
    // The provider gets no notification client and an empty weak transport, so every send attempt
    // finds no transport to use.
    auto gone = std::make_shared<TSServiceProvider>(local.pool, local.configuration, ITSFactory::createParser(), nullptr,
                                                    std::weak_ptr<ITNHttpTransport>(), SyncFixture::CLIENT_INFO, timings);
    auto subs = std::make_shared<TSSubscriptions>(local.pool, gone, ITSFactory::createParser());
    subs->jitterFactor = 0;
    subs->onTransportAvailabilityChanged(true);
    auto a = std::make_shared<FakeObject>("ET1", "document", 0);
    subs->subscribe(a);
    ASSERT_TRUE(waitUntil([&] { return !subs->isActive(); })) << "never stays active without a timer";
    // More than one state shows the retrier tried more than once before giving up.
    EXPECT_GE(a->states().size(), 2u) << "attempted more than once";
    auto b = std::make_shared<FakeObject>("ET2", "document", 0);
    subs->subscribe(b);
    // After the give-up, a new subscribe starts the work again and the new object reaches state 1.
    EXPECT_TRUE(waitUntil([&] { return b->lastState() == 1; }));
    subs->shutdown();
}

TEST_F(Subscriptions, AFailedSubscriptionReachesTheObjectAndIsNotAskedForAgainUntilItSubscribesAnew)
{
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->onTransportAvailabilityChanged(true);
    auto a = object("ET1");
    auto b = object("ET2");
    manager->subscribe(a);
    const long long id = body(1)["correlation_id"];
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    // The error reaches ET1 with status, code and message copied from the event's error member.
    notify({{"event_type", "subscription_failed"},
            {"correlation_id", id},
            {"event", {{"object_sid", "ET1"}, {"error", {{"status", 403}, {"code", 54007}, {"message", "denied"}}}}}});
    ASSERT_EQ(a->errors().size(), 1u);
    EXPECT_EQ(a->errors()[0].status, 403u);
    EXPECT_EQ(a->errors()[0].code, 54007u);
    EXPECT_EQ(a->errors()[0].message, "denied");

    // ET2's batch holds ET2 alone: the failed ET1 is not asked for again until it subscribes anew.
    manager->subscribe(b);
    EXPECT_EQ(sids(body(2)), std::vector<std::string>{"ET2"});
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    manager->subscribe(a);  // anew
    const json third = body(3);
    EXPECT_EQ(sids(third), std::vector<std::string>{"ET1"});

    // An error that cannot be read still reaches the object.
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    // With no error member the manager still reports an error, with a generic code and a message
    // naming the key it could not read.
    notify({{"event_type", "subscription_failed"},
            {"correlation_id", third["correlation_id"]},
            {"event", {{"object_sid", "ET1"}}}});
    ASSERT_EQ(a->errors().size(), 2u);
    EXPECT_EQ(a->errors()[1].code, 20500u);
    EXPECT_EQ(a->errors()[1].message, "Subscription failed: No such key in given object: error");
}

TEST_F(Subscriptions, AnUnconfirmedBatchIsRolledBackAfterTheDeliveryWindowAndSentAgain)
{
    // A reply's window of 0 keeps the previous one (here 150 ms) instead of resending at once.
    fixture.transport->queue(FakeAnswer::respond(200, reply(0, 100, 0)));
    // The second reply's long window leaves the resent batch waiting for its confirmation with
    // nothing sent meanwhile.
    fixture.transport->queue(FakeAnswer::respond(200, reply(100000, 100, 0)));
    manager->onTransportAvailabilityChanged(true);
    auto a = object("ET1");
    manager->subscribe(a);
    const json first = body(1);
    EXPECT_EQ(first["retried_requests"], 0);
    const json second = body(2);
    EXPECT_EQ(sids(second), std::vector<std::string>{"ET1"});
    EXPECT_EQ(second["retried_requests"], 1);
    // Each send takes a new, larger correlation_id, which is what makes a late confirmation of the
    // first batch miss.
    EXPECT_GT(second["correlation_id"].get<long long>(), first["correlation_id"].get<long long>());
    // A late confirmation of the first batch no longer matches.
    confirm("ET1", first["correlation_id"]);
    EXPECT_NE(a->lastState(), 3);
    confirm("ET1", second["correlation_id"]);
    EXPECT_EQ(a->lastState(), 3);
}

TEST_F(Subscriptions, NotificationsCarryingTheBatchsIdExtendItsWindow)
{
    // The window must hold the test's own steps up to the first confirmation, and those from the
    // first extension to the check that nothing was sent meanwhile, on a busy machine too.
    test::LogCapture log;
    fixture.transport->queue(FakeAnswer::respond(200, reply(5000, 100, 0)));
    auto a = object("ET1");
    auto b = object("ET2");
    manager->subscribe(a);
    manager->subscribe(b);
    manager->onTransportAvailabilityChanged(true);
    const json first = body(1);
    ASSERT_EQ(first["requests"].size(), 2u) << "both objects in one batch";
    const long long id = first["correlation_id"];
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));  // the batch's window is running
    // Only ET1 is confirmed; ET2 stays unconfirmed in the same batch.
    confirm("ET1", id);
    // While notifications carry the batch's id, the window's end only extends it; ET2 is not
    // resent meanwhile.
    ASSERT_TRUE(waitUntil([&] {
        // Each poll sends one more notification carrying the batch's id until the log shows the
        // window was extended; the SID ET9 belongs to nobody.
        notify({{"event_type", "document_updated"}, {"correlation_id", id}, {"event", {{"document_sid", "ET9"}}}});
        return log.contains("Extending poke timeout by");
    }, EVENTUALLY));
    EXPECT_EQ(sentCount(), 1u);
    // Once they stop, ET2 is rolled back and sent again.
    EXPECT_EQ(sids(body(2)), std::vector<std::string>{"ET2"});
    // The log counts the rolled-back subscriptions for the batch's id: one, ET2, since ET1 was
    // confirmed.
    EXPECT_TRUE(log.contains("Removed 1 timed out subscriptions per correlation ID " + std::to_string(id)));
}

TEST_F(Subscriptions, InterruptedReplaysAreSentAgainAndEveryReturnOfTheTransportEstablishesAnew)
{
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->onTransportAvailabilityChanged(true);
    auto a = object("ET1", 5);
    manager->subscribe(a);
    // The interrupted replay makes the manager resend ET1's establish, counted in
    // retried_requests.
    confirm("ET1", body(1)["correlation_id"], "interrupted");
    const json second = body(2);
    EXPECT_EQ(second["retried_requests"], 1);
    confirm("ET1", second["correlation_id"]);
    EXPECT_EQ(a->lastState(), 3);

    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    // The object's id rises to 9; the transport's return establishes ET1 again, though confirmed,
    // and from 9.
    a->eventId = 9;
    manager->onTransportAvailabilityChanged(true);
    const json third = body(3);
    EXPECT_EQ(sids(third), std::vector<std::string>{"ET1"});
    EXPECT_EQ(third["requests"][0]["last_event_id"], 9);
}

TEST_F(Subscriptions, AfterAnInterruptedReplayNothingNewerIsToldUntilAReplayFromWhereItBeganComes)
{
    // The service cut the replay after change 6 and sends change 9 as it happens: told then, it
    // would pass 7 and 8, which no replay from 9 brings again.
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->onTransportAvailabilityChanged(true);
    auto a = object("ET1", 5);
    manager->subscribe(a);
    const json first = body(1);
    // A live change carries no correlation_id, so one is added only when given.
    const auto change = [&](int id, const json& correlationId) {
        json message{{"event_type", "document_updated"}, {"event", {{"document_sid", "ET1"}, {"id", id}}}};
        if (!correlationId.is_null())
            message["correlation_id"] = correlationId;
        notify(message);
    };
    // Change 6 arrives within the first replay before it is cut, so it is told.
    change(6, first["correlation_id"]);
    confirm("ET1", first["correlation_id"], "interrupted");
    const json second = body(2);
    // The resend starts from 5, where the cut replay began, not from 6.
    EXPECT_EQ(second["requests"][0]["last_event_id"], 5);
    // Live change 9 arrives while the replay from 5 is redone; it is not told yet.
    change(9, json());
    // The new replay brings 6 to 9, so 6 is told a second time.
    for (int id : {6, 7, 8, 9})
        change(id, second["correlation_id"]);
    change(10, json());
    std::vector<std::string> told;
    for (const auto& event : a->events())
        told.push_back(json::parse(event.substr(event.rfind('|') + 1))["id"].dump());
    // 6, then 6 to 9 from the second replay and the live 10 once the replay has passed it; the
    // earlier live 9 never shows.
    EXPECT_EQ(told, (std::vector<std::string>{"6", "6", "7", "8", "9", "10"}));
}

TEST_F(Subscriptions, AnUnsubscribedObjectIsCancelledAndHearsItWhenConfirmed)
{
    auto a = established("ET1");
    manager->unsubscribe("ET1", a.get());
    manager->unsubscribe("ET1", a.get());  // only logs
    const json cancel = body(2);
    EXPECT_EQ(cancel["action"], "cancel");
    ASSERT_EQ(cancel["requests"].size(), 1u);
    // A cancel request carries no last_event_id.
    EXPECT_EQ(cancel["requests"][0], (json{{"object_sid", "ET1"}, {"object_type", "document"}}));
    notify({{"event_type", "subscription_canceled"},
            {"correlation_id", cancel["correlation_id"]},
            {"event", {{"object_sid", "ET1"}}}});
    // State 0 comes only with the cancel's confirmation.
    EXPECT_EQ(a->lastState(), 0);
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    // Two requests in all: the second unsubscribe sent nothing more.
    EXPECT_EQ(sentCount(), 2u);
}

TEST_F(Subscriptions, ObjectEventsReachTheNamedObjectWithTheirCommittedFlag)
{
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    auto document = object("ET1");
    auto list = object("ES1");
    manager->subscribe(document);
    manager->subscribe(list);
    manager->onTransportAvailabilityChanged(true);
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    // Named by the first of the four members; committed for a sync event, otherwise by the record.
    notify({{"event_type", "document_updated"}, {"event", {{"list_sid", "ES1"}, {"document_sid", "ET1"}, {"n", 1}}}}, false);
    notify({{"event_type", "list_item_added"}, {"event", {{"list_sid", "ES1"}, {"n", 2}}}}, true);
    // An unknown type reaches neither object.
    notify({{"event_type", "mystery"}, {"event", {{"n", 3}}}}, true);
    notify({{"event_type", "document_updated"}, {"event", {{"document_sid", "ET7"}}}}, true);  // nobody's
    auto none = std::shared_ptr<ITSJsonObject>();
    manager->onMessage(none, true);  // unparsable: logged only
    EXPECT_EQ(document->events(), std::vector<std::string>{"document_updated|0|{\"document_sid\":\"ET1\",\"list_sid\":\"ES1\",\"n\":1}"});
    EXPECT_EQ(list->events(), std::vector<std::string>{"list_item_added|1|{\"list_sid\":\"ES1\",\"n\":2}"});
    // Being told a remote event puts the document in state 2.
    EXPECT_EQ(document->lastState(), 2);
}

/// Takes a lock of its own whenever the manager calls it, as a document takes its queue lock
/// when an observer queues an operation from a remote event or a state change.
class LockingObject : public FakeObject
{
public:
    using FakeObject::FakeObject;
    // Each override blocks in enter before the base class records the call.
    void onSubscriptionUpdated(TSSubscriptionState state) override
    {
        enter();
        FakeObject::onSubscriptionUpdated(state);
    }
    void onRemoteEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event, bool committed) override
    {
        enter();
        FakeObject::onRemoteEvent(eventType, std::move(event), committed);
    }
    void onSubscriptionError(const TErrorInfo& error) override
    {
        enter();
        FakeObject::onSubscriptionError(error);
    }

    // Held by the test to keep the object busy while the manager calls it.
    std::mutex own;
    std::atomic<bool> entered{false};

private:
    // entered is set before blocking, so the test can see the manager's call has reached the
    // object and is waiting on own.
    void enter()
    {
        entered = true;
        std::lock_guard<std::mutex> lock(own);
    }
};

TEST_F(Subscriptions, ObjectsAreCalledWithoutTheManagersLockSoTheyMayCallItFromAnotherThread)
{
    // The object is busy under its own lock on the test's thread, which calls the manager while
    // the manager tells the object something on another thread.
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->onTransportAvailabilityChanged(true);
    // Subscribes, then polls the recorded bodies for the establish naming only this object and
    // returns its correlation_id once the manager is idle.
    const auto established = [&](const std::shared_ptr<LockingObject>& object) {
        manager->subscribe(object);
        long long id = 0;
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            for (const auto& text : fixture.transport->bodies) {
                const auto sent = json::parse(text);
                if (sent["action"] == "establish" && sids(sent) == std::vector<std::string>{object->sid()})
                    id = sent["correlation_id"];
            }
            return id != 0;
        }));
        EXPECT_TRUE(waitUntil([&] { return !manager->isActive(); }));
        return id;
    };
    // Shared between a case's prepare and tell, so tell confirms or fails the batch prepare
    // established.
    long long id = 0;
    struct Case
    {
        const char* what;
        std::function<void(const std::shared_ptr<LockingObject>&)> prepare, tell;
    };
    // Each case prepares the object, then tell triggers one kind of callback: a state change from
    // sending, a confirmation, a failure or a remote event.
    const std::vector<Case> cases = {
        {"its establish being sent", [](const auto&) {}, [&](const auto& object) { manager->subscribe(object); }},
        {"its confirmation", [&](const auto& object) { id = established(object); },
         [&](const auto& object) { confirm(object->sid(), id); }},
        {"its failure", [&](const auto& object) { id = established(object); },
         [&](const auto& object) {
             notify({{"event_type", "subscription_failed"},
                     {"correlation_id", id},
                     {"event", {{"object_sid", object->sid()}, {"error", {{"status", 403}, {"code", 1}, {"message", "no"}}}}}});
         }},
        {"a remote event", [&](const auto& object) { confirm(object->sid(), id = established(object)); },
         [&](const auto& object) { notify({{"event_type", "document_updated"}, {"event", {{"document_sid", object->sid()}}}}); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto object = std::make_shared<LockingObject>("ET" + std::to_string(++n), "document", 0);
        objects.push_back(object);
        c.prepare(object);
        // The test holds the object's lock, so the callback will block in enter.
        std::unique_lock<std::mutex> busy(object->own);
        object->entered = false;
        // tell runs on another thread, so whichever thread reaches the object blocks there and not
        // on the test's thread.
        auto told = std::async(std::launch::async, [&c, object] { c.tell(object); });
        ASSERT_TRUE(waitUntil([&] { return object->entered.load(); }));
        // While the callback is blocked, unsubscribe on the test's thread must complete; it could
        // not if the manager held its own lock while calling the object.
        EXPECT_TRUE(test::completes([self = manager, object] { self->unsubscribe(object->sid(), object.get()); }));
        // Releasing the lock lets the blocked callback and tell finish.
        busy.unlock();
        ASSERT_EQ(told.wait_for(EVENTUALLY), std::future_status::ready);
        ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    }
}

TEST_F(Subscriptions, TheTimeToLiveRenewsEverySubscriptionOnceWithItsReason)
{
    // The first reply asks for renewal after 1 s; the second carries 0 and arms nothing.
    fixture.transport->queue(FakeAnswer::respond(200, reply(100000, 100, 1)));
    fixture.transport->queue(FakeAnswer::respond(200, reply(100000, 100, 0)));
    manager->onTransportAvailabilityChanged(true);
    auto a = object("ET1");
    manager->subscribe(a);
    confirm("ET1", body(1)["correlation_id"]);
    const json renewed = body(2);  // a second later
    EXPECT_EQ(renewed["reason"], "ttl");
    EXPECT_EQ(sids(renewed), std::vector<std::string>{"ET1"});
    // A time to live of 0 arms nothing, so nothing follows.
    manager->subscribe(object("ET2"));
    // ET2's establish is a fresh one, without a reason.
    EXPECT_FALSE(body(3).contains("reason"));
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    // 300 ms passes with no fourth request.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sentCount(), 3u);
}

TEST_F(Subscriptions, ItsLogLinesTellWhatItDid)
{
    test::LogCapture log;
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->onTransportAvailabilityChanged(true);
    auto a = object("ET1");
    manager->subscribe(a);
    manager->subscribe(a);
    const long long id = body(1)["correlation_id"];
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    // id + 1 matches no batch and is logged as mismatched.
    confirm("ET1", id + 1);
    confirm("ET1", id);
    // ET9 has no subscription and is logged as not found.
    confirm("ET9", id);
    notify({{"event_type", "document_updated"}, {"event", {{"document_sid", "ET7"}}}});
    notify({{"event_type", "mystery"}, {"event", json::object()}});
    auto none = std::shared_ptr<ITSJsonObject>();
    manager->onMessage(none, true);
    // The null-pointer unsubscribe comes first, then the one naming the subscribed instance, which
    // sends the cancel.
    manager->unsubscribe("ET1", nullptr);
    manager->unsubscribe("ET1", a.get());
    ASSERT_EQ(body(2)["action"], "cancel");
    manager->shutdown();
    const std::string ids = std::to_string(id);
    for (const std::string& line : std::vector<std::string>{
             "Added new subscription for ET1",
             "Subscription for ET1 already exists, ignore",
             "Sending 1 subscription request(s) for action: establish, correlationId: " + ids,
             "Handling response from subscription server for action establish (correlationId: " + ids +
                 ", response: " + OK_REPLY + ")",
             "applySubscriptionMessage: correlationId mismatched, ignore (type: subscription_established, "
             "correlationId: " + std::to_string(id + 1) + ")",
             "applySubscriptionMessage: messageType: subscription_established, sid: ET1, correlationId: " + ids,
             "applySubscriptionMessage: object with id ET9 not found, ignoring message of type "
             "'subscription_established'",
             "Found no subscriber for document_updated ET7",
             "Message of unknown type arrived: mystery",
             "Failed to parse incoming notification: Supplied object is invalid",
             "Subscription for ET1 already wiped",
             "Removing subscription for ET1",
             "shut down",
         }) {
        // Each expected line is looked up among the TSSubscriptions messages, in any order.
        const auto lines = log.messages("TSSubscriptions");
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

TEST_F(Subscriptions, ASuccessorIsEstablishedAnewFromTheStateItReadAndOnlyItGivesTheSubscriptionBack)
{
    // One instance of a SID leaves and another takes its place within the batch delay, while
    // the leaving one's establish is confirmed or still on its way. A change made before the
    // successor subscribed may have missed it, so it is established again, from the event id it
    // held when it subscribed, even when a live change raised it before the batch went out, and
    // again when that establish fails and is retried.
    struct Case
    {
        const char* what;
        bool confirmed;
    } cases[] = {{"established", true}, {"establish on its way", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        SyncFixture local({}, subscriptionTimings());
        auto subs = std::make_shared<TSSubscriptions>(local.pool, local.services, ITSFactory::createParser());
        const auto tell = [&](const json& message) {
            auto parsed = ITSFactory::createParser()->parse(message.dump());
            subs->onMessage(parsed, true);
        };
        const auto sentBody = [&](std::size_t i) {
            EXPECT_TRUE(local.transport->waitForRequests(i + 1));
            std::lock_guard<std::mutex> lock(local.transport->mutex);
            return local.transport->bodies.size() > i ? json::parse(local.transport->bodies[i]) : json();
        };
        const auto confirmation = [](const json& body) {
            return json{{"event_type", "subscription_established"},
                        {"correlation_id", body["correlation_id"]},
                        {"event", {{"object_sid", "ET1"}, {"replay_status", "completed"}}}};
        };
        // Answers in order: OK for the first establish, a transport failure for the successor's
        // establish, then OK for its retry, the transport's return and the cancel, five in all.
        local.transport->queue(FakeAnswer::respond(200, OK_REPLY));
        local.transport->queue(FakeAnswer::of(FakeAnswer::Kind::TransportFailure));
        for (int i = 0; i < 3; ++i)
            local.transport->queue(FakeAnswer::respond(200, OK_REPLY));
        subs->onTransportAvailabilityChanged(true);
        auto old = std::make_shared<FakeObject>("ET1", "document", 0);
        subs->subscribe(old);
        const json first = sentBody(0);
        ASSERT_TRUE(waitUntil([&] { return !subs->isActive(); }));
        if (c.confirmed) {
            tell(confirmation(first));
            ASSERT_TRUE(waitUntil([&] { return !subs->isActive(); }));
        }
        auto attempt = log.holdAt("retrierAttempt");  // before the batch is collected
        auto successor = std::make_shared<FakeObject>("ET1", "document", 4);
        subs->subscribe(successor);
        // The manager's thread is now held before collecting the batch that would establish the
        // successor.
        ASSERT_TRUE(attempt->waitUntilHeld());
        subs->unsubscribe("ET1", old.get());  // stale: a no-op
        old.reset();
        tell({{"event_type", "document_updated"}, {"event", {{"document_sid", "ET1"}}}});
        EXPECT_EQ(successor->events().size(), 1u) << "changes go on reaching the successor meanwhile";
        // A live change raised the successor's id to 6, yet both establishes below send 4, the id
        // it held when it subscribed.
        successor->eventId = 6;
        if (!c.confirmed)
            tell(confirmation(first));  // the leaving instance's: no longer the successor's
        EXPECT_EQ(successor->states(), std::vector<int>{2}) << "only the change's Receiving";
        attempt->open();
        ASSERT_TRUE(local.transport->waitForRequests(2)) << "the successor was not established";
        const json again = sentBody(1);
        EXPECT_EQ(again["action"], "establish");
        EXPECT_EQ(again["requests"][0]["last_event_id"], 4);
        const json retried = sentBody(2);
        EXPECT_EQ(retried["action"], "establish");
        // The retry after the transport failure also starts from 4.
        EXPECT_EQ(retried["requests"][0]["last_event_id"], 4);
        ASSERT_TRUE(waitUntil([&] { return !subs->isActive(); }));
        tell(confirmation(retried));
        // 2 from the change, 1 for each of the two sends, 3 once confirmed.
        EXPECT_EQ(successor->states(), (std::vector<int>{2, 1, 1, 3}));
        // Confirmed: a later establish (the transport's return) starts from what it holds then.
        subs->onTransportAvailabilityChanged(true);
        EXPECT_EQ(sentBody(3)["requests"][0]["last_event_id"], 6);
        ASSERT_TRUE(waitUntil([&] { return !subs->isActive(); }));
        subs->unsubscribe("ET1", successor.get());
        EXPECT_EQ(sentBody(4)["action"], "cancel");
        // The cancel is the fifth request, and nothing else was sent.
        EXPECT_EQ(local.transport->sent().size(), 5u);
        subs->shutdown();
    }
}

TEST_F(Subscriptions, ASuccessorLeavingBeforeItsEstablishStillCancelsTheSubscription)
{
    // The successor of an established instance leaves before its own establish went out: the
    // service still holds the SID's subscription, which is cancelled.
    test::LogCapture log;
    auto old = established("ET1");
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    auto attempt = log.holdAt("retrierAttempt");
    auto successor = std::make_shared<FakeObject>("ET1", "document", 0);
    manager->subscribe(successor);
    ASSERT_TRUE(attempt->waitUntilHeld());
    // The stale predecessor's unsubscribe changes nothing; the successor then leaves before its
    // own establish is sent.
    manager->unsubscribe("ET1", old.get());
    manager->unsubscribe("ET1", successor.get());
    successor.reset();
    attempt->open();
    // Released with no instance left, the held attempt cancels the subscription the predecessor
    // still holds at the service.
    EXPECT_EQ(body(2)["action"], "cancel");
    EXPECT_EQ(sids(body(2)), std::vector<std::string>{"ET1"});
}

TEST_F(Subscriptions, ASuccessorSubscribingWhileItsPredecessorsEstablishIsSentHearsWhatBecomesOfItsOwn)
{
    // The predecessor's batch has been collected and its body is being built when the successor
    // subscribes: that establish, built for the instance leaving, is not the successor's, which
    // gets one of its own, from the state it read, and hears Pending and then its outcome only.
    struct Case
    {
        const char* what;
        bool refused;
        bool predecessorFreed;  ///< its last reference goes while the body is built
    } cases[] = {{"confirmed", false, false}, {"refused", true, false}, {"predecessor freed", false, true}};
    test::LogCapture log;
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->onTransportAvailabilityChanged(true);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sid = "ET" + std::to_string(++n);
        // Confirms the given batch, or fails it with this case's own error when refused.
        const auto outcome = [&](const json& batch) {
            if (!c.refused)
                return confirm(sid, batch["correlation_id"]);
            notify({{"event_type", "subscription_failed"},
                    {"correlation_id", batch["correlation_id"]},
                    {"event", {{"object_sid", sid}, {"error", {{"status", 404}, {"code", 54100}, {"message", "gone"}}}}}});
        };
        // Requests from earlier cases are counted so this case's bodies are indexed after them.
        const std::size_t before = sentCount();
        auto sending = log.holdAt("Sending 1 subscription request(s) for action: establish");
        // The predecessor reads from 2 and the successor from 5; the successor's own establish
        // must carry 5.
        auto predecessor = std::make_shared<FakeObject>(sid, "document", 2);
        manager->subscribe(predecessor);
        ASSERT_TRUE(sending->waitUntilHeld());
        auto successor = object(sid, 5);
        manager->subscribe(successor);
        if (c.predecessorFreed)
            predecessor.reset();
        sending->open();
        const json predecessors = body(before + 1);
        const json own = body(before + 2);
        ASSERT_EQ(own["action"], "establish") << "the successor rides on the predecessor's establish";
        EXPECT_EQ(own["requests"], (json::array({{{"last_event_id", 5}, {"object_sid", sid}, {"object_type", "document"}}})));
        ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
        // The predecessor's outcome comes first and must leave the successor unchanged.
        outcome(predecessors);
        EXPECT_EQ(successor->states(), std::vector<int>{1}) << "the leaving instance's outcome is not the successor's";
        EXPECT_TRUE(successor->errors().empty());
        // Only the successor's own outcome moves it, to state 3 or to one error.
        outcome(own);
        if (c.refused) {
            EXPECT_EQ(successor->states(), std::vector<int>{1});
            ASSERT_EQ(successor->errors().size(), 1u);
            EXPECT_EQ(successor->errors()[0].code, 54100u);
        } else {
            EXPECT_EQ(successor->states(), (std::vector<int>{1, 3}));
            EXPECT_TRUE(successor->errors().empty());
        }
        ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
        // Exactly two requests per case; no cancel, since the successor still holds the
        // subscription.
        EXPECT_EQ(sentCount(), before + 2);
    }
}

TEST_F(Subscriptions, TheLastInstanceToLeaveGivesBackTheSubscriptionWhateverBecameOfItsEstablish)
{
    // The predecessor is established; the successor's own establish replaces its record and then
    // fails, and the successor leaves before that establish is sent again. The service still holds
    // the predecessor's subscription (and may hold the successor's): a cancel gives it back.
    struct Case
    {
        const char* what;
        FakeAnswer answer;  ///< to the successor's establish
        std::function<void(const json& establish)> fail;
    };
    // Waits until the manager is idle, then sends an event of the given type with that establish's
    // correlation_id.
    const auto tell = [&](const std::string& type, const json& establish, const json& event) {
        ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
        notify({{"event_type", type}, {"correlation_id", establish["correlation_id"]}, {"event", event}});
    };
    // The successor's establish fails one of four ways: its send fails, it is refused, its replay
    // is interrupted, or a 30 ms window passes unconfirmed.
    const std::vector<Case> cases = {
        {"its send fails", FakeAnswer::of(FakeAnswer::Kind::TransportFailure), [](const json&) {}},
        {"refused", FakeAnswer::respond(200, OK_REPLY),
         [&](const json& establish) {
             tell("subscription_failed", establish,
                  {{"object_sid", sids(establish)[0]}, {"error", {{"status", 403}, {"code", 54007}, {"message", "denied"}}}});
         }},
        {"its replay interrupted", FakeAnswer::respond(200, OK_REPLY),
         [&](const json& establish) {
             tell("subscription_established", establish, {{"object_sid", sids(establish)[0]}, {"replay_status", "interrupted"}});
         }},
        {"unconfirmed within the window", FakeAnswer::respond(200, reply(30, 100, 0)), [](const json&) {}},
    };
    test::LogCapture log;
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));  // the predecessor's; the last repeats
    manager->onTransportAvailabilityChanged(true);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sid = "ET" + std::to_string(++n);
        const std::size_t before = sentCount();
        fixture.transport->queue(c.answer);
        fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
        auto predecessor = object(sid);
        manager->subscribe(predecessor);
        // The predecessor's establish is confirmed, so the service holds the SID before the
        // successor arrives.
        confirm(sid, body(before + 1)["correlation_id"]);
        ASSERT_EQ(predecessor->lastState(), 3);
        ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));

        auto sending = log.holdAt("Sending 1 subscription request(s) for action: establish");
        auto successor = object(sid, 4);
        manager->subscribe(successor);
        manager->unsubscribe(sid, predecessor.get());  // stale: a no-op
        ASSERT_TRUE(sending->waitUntilHeld());
        // The next attempt after the failure would send the successor's establish again.
        auto resend = log.holdAt("retrierAttempt");
        sending->open();
        const json own = body(before + 2);
        ASSERT_EQ(sids(own), std::vector<std::string>{sid});
        c.fail(own);
        // Whatever the failure, the manager comes to its next attempt, held here so the successor
        // can leave first.
        ASSERT_TRUE(resend->waitUntilHeld());
        manager->unsubscribe(sid, successor.get());
        // Released with no instance left, the attempt sends a cancel as the case's third request.
        resend->open();
        ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
        ASSERT_EQ(sentCount(), before + 3) << "nothing gave the subscription back";
        EXPECT_EQ(body(before + 3)["action"], "cancel");
        EXPECT_EQ(sids(body(before + 3)), std::vector<std::string>{sid});
    }
}

TEST_F(Subscriptions, ASuccessorOfAFailedCancelStillGivesBackTheSubscriptionItTookOver)
{
    // The predecessor's cancel fails while the successor subscribes; the successor's own
    // establish is then refused and it leaves: the predecessor's subscription is still cancelled.
    test::LogCapture log;
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    fixture.transport->queue(FakeAnswer::of(FakeAnswer::Kind::TransportFailure));  // the cancel
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->onTransportAvailabilityChanged(true);
    auto old = object("ET1");
    manager->subscribe(old);
    confirm("ET1", body(1)["correlation_id"]);
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    // Holds the manager where the failed cancel is logged, so the successor subscribes while that
    // failure is being handled.
    auto failing = log.holdAt("Error while persisting subscriptions: cancel");
    manager->unsubscribe("ET1", old.get());
    ASSERT_TRUE(failing->waitUntilHeld());
    auto successor = object("ET1", 2);
    manager->subscribe(successor);
    failing->open();
    // The third request is the successor's establish, not a resent cancel.
    const json own = body(3);
    ASSERT_EQ(own["action"], "establish");
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    notify({{"event_type", "subscription_failed"},
            {"correlation_id", own["correlation_id"]},
            {"event", {{"object_sid", "ET1"}, {"error", {{"status", 403}, {"code", 54007}, {"message", "denied"}}}}}});
    ASSERT_EQ(successor->errors().size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    // With the successor gone the manager sends a cancel for the subscription it took over, the
    // fourth request.
    manager->unsubscribe("ET1", successor.get());
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    ASSERT_EQ(sentCount(), 4u) << "nothing gave the subscription back";
    EXPECT_EQ(body(4)["action"], "cancel");
}

TEST_F(Subscriptions, ARefusedCancelLeavesTheInstanceThatSubscribedMeanwhileToBeEstablished)
{
    auto old = established("ET1");
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->unsubscribe("ET1", old.get());
    const json cancel = body(2);
    ASSERT_EQ(cancel["action"], "cancel");
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    auto successor = object("ET1", 3);
    manager->subscribe(successor);  // established once the cancel is answered
    // The cancel is refused, so the service still holds ET1; the waiting successor is then
    // established from its id 3, and neither instance hears an error.
    notify({{"event_type", "subscription_failed"},
            {"correlation_id", cancel["correlation_id"]},
            {"event", {{"object_sid", "ET1"}, {"error", {{"status", 403}, {"code", 54007}, {"message", "denied"}}}}}});
    const json establish = body(3);
    ASSERT_EQ(establish["action"], "establish");
    EXPECT_EQ(establish["requests"][0]["last_event_id"], 3);
    EXPECT_TRUE(successor->errors().empty());
    EXPECT_TRUE(old->errors().empty());
}

TEST_F(Subscriptions, ASendThatShutdownOvertakesIsNotMade)
{
    // The manager has planned its request and is about to send it when shutdown runs.
    test::LogCapture log;
    // Matches the send line for any action, holding the manager just before it sends.
    auto held = log.holdAt("Sending 1 subscription request(s)");
    fixture.transport->queue(FakeAnswer::respond(200, OK_REPLY));
    manager->onTransportAvailabilityChanged(true);
    manager->subscribe(object("ET1"));
    ASSERT_TRUE(held->waitUntilHeld());
    // Shutdown runs while the send is held.
    manager->shutdown();
    held->open();
    // Waiting for either outcome, the send or the log of its skipping, keeps the check from
    // passing merely by being early.
    ASSERT_TRUE(waitUntil([&] { return sentCount() > 0 || log.contains("Not sent, shut down"); }, EVENTUALLY));
    EXPECT_EQ(sentCount(), 0u) << "sent after shutdown had returned";
}

TEST_F(Subscriptions, AGiveUpIsReportedAndStartsAgainAfterAGrowingCappedPause)
{
    Timings timings = subscriptionTimings();
    // Retrying gives up after 30 ms; the pause before starting again begins at 20 ms, doubles each
    // time and is capped at 50 ms: 20, 40, 50, 50.
    timings.sync.subscriptionMaxRetryTime = 30ms;
    timings.sync.subscriptionRestartDelay = 20ms;
    timings.sync.subscriptionMaxRestartDelay = 50ms;
    test::LogCapture log;
    SyncFixture local({}, timings);
    auto subs = std::make_shared<TSSubscriptions>(local.pool, local.services, ITSFactory::createParser());
    subs->jitterFactor = 0;
    // The one queued answer is a failure, which the transport repeats for every later request.
    local.transport->queue(FakeAnswer::of(FakeAnswer::Kind::TransportFailure));
    subs->onTransportAvailabilityChanged(true);
    auto a = std::make_shared<FakeObject>("ET1", "document", 0);
    subs->subscribe(a);
    const auto restarts = [&] {
        std::vector<std::string> pauses;
        for (const auto& line : log.messages("TSSubscriptions")) {
            // Collects the text after "starting again in " (18 characters) from each give-up line.
            const auto at = line.find("starting again in ");
            if (at != std::string::npos)
                pauses.push_back(line.substr(at + 18));
        }
        return pauses;
    };
    ASSERT_TRUE(waitUntil([&] { return restarts().size() >= 4; }, EVENTUALLY));
    // More may have come meanwhile on a busy machine: the first four tell the growth and its cap.
    auto first = restarts();
    first.resize(4);
    EXPECT_EQ(first, (std::vector<std::string>{"20 ms", "40 ms", "50 ms", "50 ms"}));
    ASSERT_GE(a->errors().size(), 3u) << "each give-up is reported";
    // Give-ups carry status 0 and the unreachable code and message from SyncErrors.
    EXPECT_EQ(a->errors()[0].status, 0u);
    EXPECT_EQ(a->errors()[0].code, SyncError::UNREACHABLE);
    EXPECT_EQ(a->errors()[0].message, SyncError::UNREACHABLE_MESSAGE);
    subs->shutdown();
}

TEST_F(Subscriptions, ShutdownStopsEverything)
{
    // The confirmation window and the renewal are still ahead at the shutdown however busy the
    // machine, and both pass before the check.
    fixture.transport->queue(FakeAnswer::respond(200, reply(2000, 100, 2)));
    manager->onTransportAvailabilityChanged(true);
    manager->subscribe(object("ET1"));
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    ASSERT_TRUE(waitUntil([&] { return !manager->isActive(); }));
    manager->shutdown();
    EXPECT_FALSE(manager->isActive());
    // Neither a new subscribe nor a poke after shutdown sends anything.
    manager->subscribe(object("ET2"));
    manager->poke(ITSSubscriptions::PokeReason::TransportAvailable);
    std::this_thread::sleep_for(3000ms);  // past the confirmation window and the renewal
    EXPECT_EQ(sentCount(), 1u);
    EXPECT_FALSE(manager->isActive());
}

}  // namespace
}  // namespace lumo::sync_test
