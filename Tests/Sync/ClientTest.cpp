// The sync client over the fake transport and a recording notification client: assembly, the
// open modes, one instance per SID, and shutdown at awkward moments.

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <future>
#include <thread>

#include "DocumentFakes.h"
#include "HttpTransport/ITNPayload.h"
#include "SubscriptionFakes.h"
#include "Support/LogCapture.h"
#include "Sync/SyncErrors.h"
#include "Sync/ITSStream.h"
#include "Sync/TSClient.h"
#include "Sync/TSCollection.h"
#include "Sync/TSDocument.h"
#include "Sync/TSStream.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

// Service body for document ET1 at revision 1 with data {"v":1} and unique name "doc". It serves
// as the answer to both a GET and a create; ET1_UPDATED is the change that follows it.
constexpr const char* CLIENT_OPENED =
    R"({"sid":"ET1","url":"https://cds.test/v3/Documents/ET1","revision":"1","last_event_id":1,"data":{"v":1},"unique_name":"doc"})";

// Expected error fields compared by expectClientError.
struct Error
{
    std::uint32_t status;
    std::uint32_t code;
    std::string message;
};

// A failed result must carry no value, and its status, code and message must all match exactly.
template <typename T>
void expectClientError(const TSOperationResult<T>& result, const Error& expected)
{
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.value);
    EXPECT_EQ(result.error.status, expected.status);
    EXPECT_EQ(result.error.code, expected.code);
    EXPECT_EQ(result.error.message, expected.message);
}

/// What `observer` has heard, once it has heard at least `count` calls: the observer hears of
/// an open only after its caller has been answered.
std::vector<std::string> heard(RecordingObserver& observer, std::size_t count)
{
    // Waits under the observer's own mutex until `count` calls have arrived, then takes them.
    // Later tests that call take() see only what came after.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(observer.mutex);
        return observer.calls.size() >= count;
    }));
    return observer.take();
}

// The shape of every open refused after shutdown: status 0 with the terminated code and message.
const Error TERMINATED{0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE};

/// The recording notification client, which also hands notifications to the sync core as the
/// notification client would.
struct DeliveringNotifications : FakeNotificationClient
{
    // Records the subscription through the base class, then remembers its observer. A later
    // Subscribe replaces it, so deliver reaches the last observer subscribed.
    void Subscribe(const std::string& messageType, const std::vector<notify::BindingType>& bindings,
                   const std::weak_ptr<notify::INotificationObserver>& observer) override
    {
        FakeNotificationClient::Subscribe(messageType, bindings, observer);
        std::lock_guard<std::mutex> lock(mutex);
        receiver = observer;
    }
    // Copies the observer under the lock but calls it after releasing the lock, so a callback that
    // subscribes again does not block on the mutex.
    void deliver(const std::string& messageType, const std::string& text)
    {
        std::shared_ptr<notify::INotificationObserver> to;
        {
            std::lock_guard<std::mutex> lock(mutex);
            to = receiver.lock();
        }
        // A delivery with no subscriber, or with the subscriber gone, fails the test here.
        ASSERT_TRUE(to);
        to->onReceivedNotification(notify::BindingType::PELLWIRE, messageType,
                                   std::make_shared<TNPayloadHelper<std::string>>(text));
    }
    std::weak_ptr<notify::INotificationObserver> receiver;
};

/// The remote change of ET1 to revision 2, the first after `CLIENT_OPENED`, as the service
/// publishes it.
constexpr const char* ET1_UPDATED =
    R"({"event_type":"document_updated","event":{"document_sid":"ET1","id":2,"document_revision":"2","document_data":{"v":2}}})";

/// The remote removal of ET1.
constexpr const char* ET1_REMOVED = R"({"event_type":"document_removed","event":{"document_sid":"ET1"}})";

// Builds clients over the fixture's fake transport, with one DeliveringNotifications serving as
// both the notification client and the transport state. This lets tests push remote changes with
// deliver.
class Client : public ObjectTest
{
protected:
    // Starts from the short timings and pushes the subscription manager's first request an hour
    // away, so it never takes a scripted answer meant for an open.
    static Timings clientTimings()
    {
        Timings chosen = shortTimings();
        // The subscription manager's requests would take the fake transport's scripted answers;
        // within a test it never gets to send.
        chosen.sync.subscriptionInitialDelay = std::chrono::hours(1);
        return chosen;
    }

    // The two `notifications` arguments are the notification client and the transport state; the
    // connection-claim test below varies them separately.
    std::shared_ptr<ITSClient> make(const TSClientInfo& info = {})
    {
        return ITSFactory::createClient(fixture.pool, ITSFactory::createParser(), notifications, notifications,
                                        fixture.transport, fixture.configuration, info, clientTimings());
    }
    /// "GET /v3/Documents/doc" for each request sent so far.
    std::vector<std::string> sentLines()
    {
        // Any method other than GET shows as "POST". substr(16) drops the 16-character scheme and
        // host of the fake service, leaving only the path, e.g. "GET /v3/Documents/doc".
        std::vector<std::string> lines;
        for (const auto& request : sent())
            lines.push_back(std::string(request->method() == HttpMethod::GET ? "GET " : "POST ") + request->uri().substr(16));
        return lines;
    }

    /// Answers the `i`th request sent, which is still pending, as the data service would.
    void answerRequest(std::size_t i, const std::string& body)
    {
        // Fetches the pending promise and request under the transport's mutex. It fulfils them
        // outside the lock, because completing the promise can run client code on this thread.
        std::shared_ptr<FakeTransport::Promise> promise;
        std::shared_ptr<ITNHttpRequest> request;
        {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            // An ASSERT in a void helper only returns from the helper; the caller goes on.
            ASSERT_GT(fixture.transport->pendings.size(), i);
            promise = fixture.transport->pendings[i];
            request = fixture.transport->requests[i];
        }
        auto response = std::make_shared<ITNHttpResponse>();
        response->status = 200;
        // The body goes into the request's response payload before the promise completes, so the
        // client finds it there when it reads the 200 response.
        request->responsePayload().write(body.data(), static_cast<long>(body.size()));
        promise->set_value(FakeTransport::TransportResult{TSharedError::None, "", response});
    }
    /// Publishes a remote change of ET1 and answers whether each of `observers` hears it.
    bool remoteChangeReaches(std::initializer_list<RecordingObserver*> observers)
    {
        // Publishes ET1's change to revision 2. The method returns true only once every listed
        // observer has a line starting "updated remote ", and false if the wait runs out.
        notifications->deliver("com.orvalo.lumo.cds.document", ET1_UPDATED);
        return waitUntil([&] {
            return std::all_of(observers.begin(), observers.end(),
                               [](RecordingObserver* seen) { return !seen->seen("updated remote ").empty(); });
        });
    }

    std::shared_ptr<DeliveringNotifications> notifications = std::make_shared<DeliveringNotifications>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

// Checks that building a client registers its observer and four subscriptions, and that an open
// sends the client info header.
TEST_F(Client, AssemblyRegistersWithTheNotificationClientAndSendsTheClientInfo)
{
    // uname supplies the expected os and osVer, which come from the system and not from the client
    // info.
    struct utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    // Of the info fields, "2.0" reappears as sdkVer and "arm" as pl; the empty ones stay empty or
    // are replaced, as the expected header shows.
    auto client = make(TSClientInfo{"", "2.0", "", "", "arm", ""});
    // One observer registration, then one subscription for each message type, in this order, each
    // recorded with 3.
    EXPECT_EQ(notifications->calls,
              (std::vector<std::string>{"observer+", "subscribe com.orvalo.lumo.cds.document 3",
                                        "subscribe com.orvalo.lumo.cds.list 3", "subscribe com.orvalo.lumo.cds.map 3",
                                        "subscribe orvalo.sync.event 3"}));

    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    ASSERT_TRUE(await(client->openDocument(observer, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting))).success);
    // The single open is the only request sent, and it carries the info header.
    const auto requests = fixture.transport->sent();
    ASSERT_EQ(requests.size(), 1u);
    const auto info = requests[0]->headers().find("Orvalo-Sync-Client-Info");
    ASSERT_NE(info, requests[0]->headers().end());
    EXPECT_EQ(info->second, std::string(R"({"os":")") + system.sysname + R"(","osVer":")" + system.release +
                                R"(","pl":"arm","plVer":"","sdk":"cpp","sdkVer":"2.0"})");
    client->shutdown(0);
}

// With the executor pool already gone, the factory logs and returns null without registering
// anything with the notification client.
TEST_F(Client, FactoryAnswersNothingWithoutAPool)
{
    test::LogCapture log;
    std::weak_ptr<AbstractExecutor> gone;
    EXPECT_FALSE(ITSFactory::createClient(gone, ITSFactory::createParser(), notifications, notifications,
                                          fixture.transport, fixture.configuration, TSClientInfo{}));
    EXPECT_EQ(log.messages("SyncClient.Factory"), std::vector<std::string>{"Executor is destroyed. Returning nullptr."});
    EXPECT_TRUE(notifications->calls.empty());
}

// The service keeps subscriptions per connection, so one connection serves one sync client: a
// second over its transport or its notification client is refused before it registers
// anything, until the first has finished its shutdown or is gone.
TEST_F(Client, ASecondSyncClientOverOneConnectionIsRefusedUntilTheFirstHasEnded)
{
    // The first client claims the connection; each case below must then be refused.
    auto first = make();
    ASSERT_TRUE(first);
    // A snapshot of the first client's registrations, used to show that refused attempts add
    // nothing.
    const auto registered = notifications->calls;
    const auto otherNotifications = std::make_shared<DeliveringNotifications>();
    const auto otherTransport = std::make_shared<FakeTransport>();
    struct Case
    {
        const char* name;
        std::shared_ptr<DeliveringNotifications> notificator;
        std::shared_ptr<DeliveringNotifications> transportState;
        std::shared_ptr<ITNHttpTransport> transport;
    };
    // Each case shares the transport or the transport state with the first client, and the first
    // case shares both.
    const Case cases[] = {
        {"the same notification client and transport", notifications, notifications, fixture.transport},
        {"a notification client of its own over the same transport", otherNotifications, otherNotifications,
         fixture.transport},
        {"the same notification client over another transport", notifications, notifications, otherTransport},
        {"only the transport state shared", otherNotifications, notifications, otherTransport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        try {
            ITSFactory::createClient(fixture.pool, ITSFactory::createParser(), c.notificator, c.transportState,
                                     c.transport, fixture.configuration, {}, clientTimings());
            // Reached only if createClient returned instead of throwing.
            ADD_FAILURE() << "a second sync client was built";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), TSConnectionClaim::IN_USE_MESSAGE);
        }
        EXPECT_EQ(log.messages("SyncClient"),
                  std::vector<std::string>{std::string("Not built: ") + TSConnectionClaim::IN_USE_MESSAGE});
        EXPECT_EQ(notifications->calls, registered);
        EXPECT_TRUE(otherNotifications->calls.empty());
    }

    // Free again once the first client's shutdown has ended, and once a client is gone unshut.
    first->shutdown(0);
    auto second = make();
    ASSERT_TRUE(second);
    second.reset();

    // Made on several threads at once, one is built and the others are refused.
    std::promise<void> go;
    const auto started = go.get_future().share();
    std::vector<std::future<std::shared_ptr<ITSClient>>> made;
    for (int i = 0; i < 4; ++i)
        made.push_back(std::async(std::launch::async, [&, started] {
            started.wait();
            try {
                return make();
            } catch (const std::invalid_argument&) {
                return std::shared_ptr<ITSClient>();
            }
        }));
    go.set_value();
    std::vector<std::shared_ptr<ITSClient>> built;
    for (auto& one : made)
        if (auto client = one.get())
            built.push_back(std::move(client));
    // Exactly one of the four wins the claim; it is shut down so the connection is freed again.
    ASSERT_EQ(built.size(), 1u);
    built[0]->shutdown(0);
}

// For each open mode, checks which requests are sent, what the caller gets and what the observer
// hears, including on failure.
TEST_F(Client, OpenModesDecideTheRequestsAndWhoHearsOfFailures)
{
    const std::string notFound = R"({"status":404,"code":54100,"message":"Document not found"})";
    struct Case
    {
        const char* name;
        std::int32_t mode;
        std::initializer_list<FakeAnswer> answers;
        std::vector<std::string> requests;
        bool success;
        std::uint32_t status;
        // What the observer must hear. A failure is told to the observer in some cases and not in
        // others.
        std::vector<std::string> heard;
    } cases[] = {
        {"create when missing", ITSOpenOptions::OpenOrCreate,
         {FakeAnswer::respond(404, notFound), FakeAnswer::respond(201, CLIENT_OPENED)},
         {"GET /v3/Documents/doc", "POST /v3/Documents"}, true, 0, {"opened"}},
        {"open when there", ITSOpenOptions::OpenOrCreate, {FakeAnswer::respond(200, CLIENT_OPENED)},
         {"GET /v3/Documents/doc"}, true, 0, {"opened"}},
        {"no create after another failure", ITSOpenOptions::OpenOrCreate, {FakeAnswer::respond(403, "")},
         {"GET /v3/Documents/doc"}, false, 403, {}},
        {"open a missing one", ITSOpenOptions::OpenExisting, {FakeAnswer::respond(404, notFound)},
         {"GET /v3/Documents/doc"}, false, 404, {"error 404 54100 Document not found"}},
        {"create a taken name", ITSOpenOptions::CreateNew, {FakeAnswer::respond(409, "")}, {"POST /v3/Documents"},
         false, 409, {"error 409 0 Resource with given name or index exists already"}},
        {"unknown mode", 3, {}, {}, false, 0, {}},
    };
    // Trace of the cases: OpenOrCreate sends a GET and posts only after a 404. A 403 ends the open
    // with no create and nothing told to the observer. OpenExisting and CreateNew pass their
    // failure on to the observer. Mode 3 sends nothing at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client per case, and cleared request records, so sentLines shows only this
        // case's requests.
        auto client = make();
        {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            fixture.transport->requests.clear();
        }
        script(c.answers);
        const auto result = await(client->openDocument(observer, TestOpenOptions("doc", c.mode)));
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.error.status, c.status);
        if (c.success) {
            ASSERT_TRUE(result.value);
            EXPECT_EQ(result.value->getSid(), "ET1");
            EXPECT_EQ(result.error.code, 0u);
            EXPECT_EQ(result.error.message, "");
        }
        EXPECT_EQ(sentLines(), c.requests);
        EXPECT_EQ(heard(*observer, c.heard.size()), c.heard);
        // Each client is shut down so the next case can claim the connection.
        client->shutdown(0);
    }
    // An unknown mode is refused before anything is built.
    auto client = make();
    // A negative mode is answered with INTERNAL and "Invalid open mode", with status 0.
    expectClientError(await(client->openDocument(observer, TestOpenOptions("doc", -1))),
                Error{0, SyncError::INTERNAL, "Invalid open mode"});
}

// Checks that opening the same SID twice returns one instance and that both observers hear its
// later changes.
TEST_F(Client, TwoOpensOfOneSidShareTheInstanceAndBothObservers)
{
    auto client = make();
    auto second = std::make_shared<RecordingObserver>();
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    const auto first = await(client->openDocument(observer, TestOpenOptions("doc", ITSOpenOptions::OpenExisting)));
    // The second open names the document by its SID, ET1, in OpenOrCreate, and must get the object
    // from the first open.
    const auto again = await(client->openDocument(second, TestOpenOptions("ET1", ITSOpenOptions::OpenOrCreate)));
    ASSERT_TRUE(first.success);
    ASSERT_TRUE(again.success);
    EXPECT_EQ(first.value, again.value);
    EXPECT_EQ(heard(*second, 1), std::vector<std::string>{"opened"});

    // Both observers now hear the instance's changes.
    EXPECT_EQ(heard(*observer, 1), std::vector<std::string>{"opened"});
    // The answer to setData moves the document to revision 2.
    script({FakeAnswer::respond(200, R"({"revision":"2","last_event_id":2})")});
    ASSERT_TRUE(await(again.value->setData(ITSFactory::createParser()->parse(R"({"v":2})"), nullptr)).success);
    // A local setData is reported to every observer attached to the instance, not only to the one
    // that opened it.
    EXPECT_EQ(observer->take(), std::vector<std::string>{R"(updated local {"v":2} prev -)"});
    EXPECT_EQ(second->take(), std::vector<std::string>{R"(updated local {"v":2} prev -)"});

    // Without an observer, or with one gone, the caller still gets the instance.
    std::weak_ptr<RecordingObserver> expired = std::make_shared<RecordingObserver>();
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    EXPECT_EQ(await(client->openDocument(expired, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting))).value,
              first.value);
    client->shutdown(0);
}

// Checks that two simultaneous opens of one SID both get the instance that holds its subscription,
// and that both observers hear its changes.
TEST_F(Client, TwoOpensOfOneSidAtOnceBothGetTheInstanceThatHoldsItsSubscription)
{
    // The first open's object has subscribed on its answer and is held there, before the
    // registry has decided which instance the callers get; the second open completes meanwhile.
    test::LogCapture log;
    // The thread that writes this log line is paused at it until held->open().
    auto held = log.holdAt("Added new subscription for ET1");
    auto client = make();
    auto second = std::make_shared<RecordingObserver>();
    // Pending leaves both GETs unanswered until answerRequest completes them by index.
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto one = client->openDocument(observer, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting));
    auto two = client->openDocument(second, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting));
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    // Answered on its own thread, since that thread blocks at the held log line.
    std::thread first([&] { answerRequest(0, CLIENT_OPENED); });
    ASSERT_TRUE(held->waitUntilHeld());
    // The second open's answer arrives while the first one is still held.
    answerRequest(1, CLIENT_OPENED);
    held->open();
    first.join();
    const auto a = await(one);
    const auto b = await(two);
    ASSERT_TRUE(a.success && b.success);
    EXPECT_EQ(a.value, b.value);
    // Each observer joins the instance once it has heard of the open.
    EXPECT_EQ(heard(*observer, 1), std::vector<std::string>{"opened"});
    EXPECT_EQ(heard(*second, 1), std::vector<std::string>{"opened"});
    // A remote change reaching both observers shows that the returned instance is the one that
    // holds the subscription.
    EXPECT_TRUE(remoteChangeReaches({observer.get(), second.get()}));
    client->shutdown(0);
}

TEST_F(Client, AnObserverJoiningAnOpenInstanceHearsEveryChangeAfterItsOpened)
{
    // The joining observer's "opened" is held while a remote change of the instance comes in.
    struct HeldAtOpened : RecordingObserver
    {
        // Records the open, signals the test, then blocks until released, keeping the joining
        // observer inside its "opened".
        void onOpened(std::shared_ptr<ITSDocument> document) override
        {
            RecordingObserver::onOpened(std::move(document));
            entered.set_value();
            release.wait();
        }
        std::promise<void> entered;
        std::shared_future<void> release;
    };
    auto client = make();
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    const auto open = await(client->openDocument(observer, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(open.success);
    // Takes the first observer's "opened" so only later lines are counted.
    heard(*observer, 1);

    auto joining = std::make_shared<HeldAtOpened>();
    std::promise<void> release;
    joining->release = release.get_future().share();
    auto entered = joining->entered.get_future();
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    std::thread opening([&] {
        EXPECT_TRUE(await(client->openDocument(joining, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting))).success);
    });
    // Waits at most 30 seconds for the joining observer to enter its onOpened.
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Delivered while the joining observer is still blocked in onOpened.
    notifications->deliver("com.orvalo.lumo.cds.document", ET1_UPDATED);
    // Were the change told before the joining observer is in, the first one would hear it now.
    waitUntil([&] { return !observer->seen("updated remote ").empty(); }, std::chrono::milliseconds(300));
    release.set_value();
    opening.join();

    // Both hear the change once, the joining one after its "opened".
    const std::string change = R"(updated remote {"v":2} prev {"v":1})";
    // Each observer must hear the change from revision 1 to 2 exactly once.
    for (RecordingObserver* each : {observer.get(), static_cast<RecordingObserver*>(joining.get())}) {
        EXPECT_TRUE(waitUntil([&] { return !each->seen("updated remote ").empty(); }));
        EXPECT_EQ(each->seen("updated remote "), std::vector<std::string>{change});
    }
    // The joining observer's first line is its "opened", so it heard the change after that.
    EXPECT_EQ(joining->seen().front(), "opened");
    client->shutdown(0);
}

// Checks that a join queued behind a blocked change notification still reaches its observer after
// both callers have released the instance.
TEST_F(Client, AJoinWaitingBehindAPublicationTellsItsObserverAfterTheCallersLetTheInstanceGo)
{
    // The first observer is held in a change of the instance while a second open joins it; both
    // callers then let the instance go before the join has had its turn.
    struct HeldAtUpdate : RecordingObserver
    {
        // Records the change, signals the test, then blocks until released, holding up the
        // instance's notifications.
        void onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                       std::shared_ptr<const ITSJsonObject> previous) override
        {
            RecordingObserver::onUpdated(context, std::move(data), std::move(previous));
            entered.set_value();
            release.wait();
        }
        std::promise<void> entered;
        std::shared_future<void> release;
    };
    auto client = make();
    auto held = std::make_shared<HeldAtUpdate>();
    std::promise<void> release;
    held->release = release.get_future().share();
    auto entered = held->entered.get_future();
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    auto open = await(client->openDocument(held, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(open.success);
    heard(*held, 1);
    // Delivered on its own thread, since that thread blocks inside onUpdated.
    std::thread delivering([&] { notifications->deliver("com.orvalo.lumo.cds.document", ET1_UPDATED); });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    auto joining = std::make_shared<RecordingObserver>();
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    // The second open still returns the same instance while the change notification is blocked.
    auto again = await(client->openDocument(joining, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(again.success);
    ASSERT_EQ(again.value, open.value);
    const std::weak_ptr<ITSDocument> instance = open.value;
    // Both callers release their handles; only the weak pointer is left for the test to check.
    open.value.reset();
    again.value.reset();
    // The joining observer's "opened" waits behind the blocked change, so it has heard nothing
    // yet.
    EXPECT_TRUE(joining->seen().empty());

    release.set_value();
    delivering.join();
    // Once released, the join still tells its observer, though no caller holds the instance any
    // more.
    EXPECT_EQ(heard(*joining, 1), std::vector<std::string>{"opened"});
    // The join held the instance only until its turn.
    EXPECT_TRUE(waitUntil([&] { return instance.expired(); }));
    client->shutdown(0);
}

TEST_F(Client, AnObserverJoiningAnInstanceRemovedBeforeItsOpenWasAnsweredHearsTheRemovalAfterItsOpened)
{
    // The second open's read is in flight when the document is removed remotely: the first
    // observer hears the removal then; the second hears it after its "opened", as it would
    // have had it been there.
    auto client = make();
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    const auto open = await(client->openDocument(observer, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(open.success);
    EXPECT_EQ(heard(*observer, 1), std::vector<std::string>{"opened"});

    auto joining = std::make_shared<RecordingObserver>();
    // Pending leaves the second open's GET unanswered while the removal is delivered.
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto again = client->openDocument(joining, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting));
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    // The removal arrives while the join's read is in flight; the first observer hears it at once.
    notifications->deliver("com.orvalo.lumo.cds.document", ET1_REMOVED);
    observer->waitFor("removed remote");

    // The held read is then answered with ET1 still at revision 1.
    answer(0, 200, CLIENT_OPENED);
    const auto joined = await(again);
    ASSERT_TRUE(joined.success);
    EXPECT_EQ(joined.value, open.value);
    // Subscription states aside, which either may hear.
    auto told = joining->waitFor("removed remote");
    // Drops subscription-state lines before comparing the order.
    told.erase(std::remove_if(told.begin(), told.end(), [](const std::string& line) { return line.rfind("state ", 0) == 0; }),
               told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"opened", "removed remote"}));
    // The first observer heard the removal exactly once.
    EXPECT_EQ(observer->seen("removed"), std::vector<std::string>{"removed remote"});
    client->shutdown(0);
}

TEST_F(Client, AReopenWhileTheOldInstanceIsBeingDestroyedGetsAFreshInstanceThatHoldsTheSubscription)
{
    // The application lets the instance go and opens the SID again while the old instance's
    // destructor is held: before it has reported its end to the registry, and after (about to
    // give back its subscription).
    for (const char* heldAt : {"| SyncDocument | destructed", "Instance of ET1 ends"}) {
        // Run at both hold points: inside the old instance's destructor, and after it has reported
        // its end to the registry.
        SCOPED_TRACE(heldAt);
        test::LogCapture log;
        auto client = make();
        auto first = std::make_shared<RecordingObserver>();
        script({FakeAnswer::respond(200, CLIENT_OPENED)});
        auto opened = await(client->openDocument(first, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting)));
        ASSERT_TRUE(opened.success);
        heard(*first, 1);
        auto held = log.holdAt(heldAt);
        // The last handle is moved into a thread and dropped there, so the old instance's
        // destructor runs and blocks on that thread.
        std::thread dropping([document = std::move(opened.value)]() mutable { document.reset(); });
        ASSERT_TRUE(held->waitUntilHeld());
        auto again = std::make_shared<RecordingObserver>();
        // The reopen runs while the old instance's destructor is held.
        const auto reopened = await(client->openDocument(again, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting)));
        held->open();
        dropping.join();
        ASSERT_TRUE(reopened.success) << reopened.error.message;
        heard(*again, 1);
        // The fresh instance must receive remote changes, so it kept the subscription after the
        // old instance finished.
        EXPECT_TRUE(remoteChangeReaches({again.get()}));
        client->shutdown(0);
    }
}

TEST_F(Client, AnOpenWhoseObjectCannotBeBuiltAnswersWithTheFailure)
{
    // Options whose purpose() throws, so the client fails while it builds the object, before any
    // request is sent.
    struct Unreadable : TestOpenOptions
    {
        using TestOpenOptions::TestOpenOptions;
        const std::string& purpose() const override { throw std::runtime_error("purpose unreadable"); }
    };
    auto client = make();
    // The exception's message becomes the error, with status 0 and INTERNAL.
    expectClientError(await(client->openDocument(observer, Unreadable("doc", ITSOpenOptions::CreateNew))),
                      Error{0, SyncError::INTERNAL, "purpose unreadable"});
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(observer->take().empty());
    client->shutdown(0);
}

// Checks that an object never opened, whose data service has shut down, refuses each action with
// TERMINATED.
TEST_F(Client, AfterShutdownEveryRefusedActionAnswersTerminated)
{
    // Objects never opened (so every action is refused) over a data service whose client has
    // shut down.
    auto ended = endedService();
    const auto pool = executors::Asio(fixture.pool);
    // Built directly from the fixture's registry and subscriptions over the ended service, without
    // going through a client.
    auto document = std::make_shared<TSDocument>(registry, ended, subscriptions, pool, observer);
    auto list = std::make_shared<TSList>(registry, ended, subscriptions, pool, std::weak_ptr<ITSListObserver>());
    auto stream = std::make_shared<TSStream>(registry, ended, subscriptions, pool, std::weak_ptr<ITSStreamObserver>());
    // The remove call of each of the three objects is refused with status 0 and the terminated
    // code and message.
    for (const auto& refused : {document->removeDocument(), list->removeList(), stream->removeStream()})
        expectError(refused, 0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
}

// Counts its opens and collects error messages under its mutex; it ignores every other callback.
class StreamObserver : public ITSStreamObserver
{
public:
    void onOpened(std::shared_ptr<ITSStream>) override { ++opened; }
    void onRemoved(const TSEventContext&) override {}
    void onMessagePublished(const TSEventContext&, std::shared_ptr<const ITSStreamMessage>) override {}
    void onErrorOccurred(const TErrorInfo& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error.message);
    }
    void onSubscriptionChanged(TSSubscriptionState) override {}
    std::atomic<int> opened{0};
    std::mutex mutex;
    std::vector<std::string> errors;
};

// Checks that streams open through the same sequence of requests as documents, and that a stream
// answered under a live document's SID is refused.
TEST_F(Client, StreamsOpenThroughTheSameChainAndShareTheSidSpaceWithDocuments)
{
    auto client = make();
    auto streamObserver = std::make_shared<StreamObserver>();
    TestOpenOptions options("chat", ITSOpenOptions::OpenOrCreate);
    options.timeToLive = 60;
    const std::string created =
        R"({"sid":"TO1","url":"https://cds.test/v3/Streams/TO1","links":{"messages":"https://cds.test/v3/Streams/TO1/Messages"}})";
    // A 404 on the read, then a 201 on the create, gives a GET and a POST under /v3/Streams.
    script({FakeAnswer::respond(404, ""), FakeAnswer::respond(201, created)});
    const auto stream = await(client->openStream(streamObserver, options));
    ASSERT_TRUE(stream.success) << stream.error.message;
    EXPECT_EQ(stream.value->getSid(), "TO1");
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"GET /v3/Streams/chat", "POST /v3/Streams"}));
    ASSERT_TRUE(waitUntil([&] { return streamObserver->opened == 1; }));

    // A stream answered under the SID of a live document is refused to caller and observer.
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    const auto document = await(client->openDocument(observer, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(document.success);
    // The service answers the stream open with SID ET1, which a live document already holds.
    script({FakeAnswer::respond(200, R"({"sid":"ET1","url":"https://cds.test/v3/Streams/ET1","links":{"messages":"m"}})")});
    // The caller is refused with INTERNAL and "Entity type mismatch", and the stream's observer
    // gets the same message.
    expectClientError(await(client->openStream(streamObserver, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting))),
                Error{0, SyncError::INTERNAL, "Entity type mismatch"});
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(streamObserver->mutex);
        return !streamObserver->errors.empty();
    }));
    EXPECT_EQ(streamObserver->errors, std::vector<std::string>{"Entity type mismatch"});
    client->shutdown(0);
}

TEST_F(Client, AStreamRefusedUnderADocumentsSidEndingWhileTheDocumentDiesLeavesItTheSubscription)
{
    // A stream answered under the SID of a live document is refused and is no registered
    // instance; it ends while the document is inside its destructor, before the document has
    // asked the registry whether the subscription is its own.
    test::LogCapture log;
    auto client = make();
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    auto opened = await(client->openDocument(observer, TestOpenOptions("ET1", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(opened.success);
    heard(*observer, 1);
    // Holds the refused stream's destructor at its log line.
    auto streamEnds = log.holdAt("| SyncStream | destructed");
    script({FakeAnswer::respond(200, R"({"sid":"ET1","url":"https://cds.test/v3/Streams/ET1","links":{"messages":"m"}})")});
    // On a thread of its own, which may be the one that lets the stream go.
    std::promise<ITSClient::StreamResult> refused;
    // On its own thread, since that thread may be the one that blocks in the stream's destructor.
    std::thread opening([&] {
        refused.set_value(await(client->openStream(std::make_shared<StreamObserver>(),
                                                   TestOpenOptions("ET1", ITSOpenOptions::OpenExisting))));
    });
    test::OpenAndJoin streamGoes{*streamEnds, opening};
    ASSERT_TRUE(streamEnds->waitUntilHeld());
    // A second hold, inside the document's destructor.
    auto documentEnds = log.holdAt("| SyncDocument | destructed");
    std::thread dropping([document = std::move(opened.value)]() mutable { document.reset(); });
    test::OpenAndJoin documentGoes{*documentEnds, dropping};
    ASSERT_TRUE(documentEnds->waitUntilHeld());
    // Releases the stream and waits until it has logged its end for ET1, while the document is
    // still held.
    streamEnds->open();
    ASSERT_TRUE(waitUntil([&] { return log.contains("Instance of ET1 "); }));  // the stream's end
    documentGoes.finish();
    streamGoes.finish();
    expectClientError(refused.get_future().get(), Error{0, SyncError::INTERNAL, "Entity type mismatch"});
    // The document must still give back its subscription after the stream has ended.
    EXPECT_TRUE(log.contains("Removing subscription for ET1")) << "the document did not give back its subscription";
    // The stream's end must not have removed the document's subscription entry.
    EXPECT_FALSE(log.contains("Subscription for ET1 already wiped")) << "the stream took the document's entry";
    client->shutdown(0);
}

TEST_F(Client, TheCallerIsAnsweredBeforeTheObserverHearsOfTheOpen)
{
    // Records whether the caller's continuation had already run when onOpened was called.
    class Ordering : public RecordingObserver
    {
    public:
        void onOpened(std::shared_ptr<ITSDocument>) override { add(answered ? "opened after answer" : "opened first"); }
        std::atomic<bool> answered{false};
    };
    auto client = make();
    auto ordering = std::make_shared<Ordering>();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    // The continuation marks the caller as answered.
    client->openDocument(ordering, TestOpenOptions("doc", ITSOpenOptions::OpenExisting))
        .then([&](const ITSClient::DocumentResult&) { ordering->answered = true; });
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    answer(0, 200, CLIENT_OPENED);
    // The open is answered after the continuation is attached, and the observer hears of it only
    // after the caller.
    EXPECT_EQ(heard(*ordering, 1), std::vector<std::string>{"opened after answer"});
    client->shutdown(0);
}

// Checks that after shutdown every kind of open is refused with TERMINATED and nothing is sent.
TEST_F(Client, AfterShutdownEveryOpenIsTerminatedAndSendsNothing)
{
    auto client = make();
    test::LogCapture log;
    client->shutdown(0);
    // The shutdown logs its start and end, and the client's observer is no longer registered.
    EXPECT_EQ(log.messages("SyncClient"),
              (std::vector<std::string>{"Shutdown called. Timeout: 0", "Shutdown finished."}));
    EXPECT_EQ(notifications->observers, 0);

    // Every mode, including the unknown 9, is refused in the same way.
    for (const auto mode : {0, 1, 2, 9})
        expectClientError(await(client->openDocument(observer, TestOpenOptions("doc", mode))), TERMINATED);
    // Lists and maps are refused even with an empty observer.
    expectClientError(await(client->openList({}, TestOpenOptions("doc", 0))), TERMINATED);
    expectClientError(await(client->openMap({}, TestOpenOptions("doc", 0))), TERMINATED);
    expectClientError(await(client->openStream(std::make_shared<StreamObserver>(), TestOpenOptions("doc", 0))), TERMINATED);
    EXPECT_EQ(sent().size(), 0u);
    EXPECT_TRUE(observer->take().empty());

    // The second shutdown, with a timeout of 5, leaves the observer count at 0.
    client->shutdown(5);  // a second one finds nothing left to stop
    EXPECT_EQ(notifications->observers, 0);
}

// Checks that a shutdown answers every open still in flight, even when several threads call it at
// once.
TEST_F(Client, ShutdownAnswersEveryOpenInFlight)
{
    auto client = make();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    std::vector<future<ITSClient::DocumentResult>> opens;
    // Three opens in modes 0, 1 and 2, each with its own name, all left unanswered.
    for (const auto mode : {0, 1, 2})
        opens.push_back(client->openDocument(observer, TestOpenOptions("doc" + std::to_string(mode), mode)));
    ASSERT_TRUE(fixture.transport->waitForRequests(3));

    // From several threads at once: one of them stops the components, the others find none.
    std::vector<std::thread> threads;
    // Three threads call shutdown at once.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] { client->shutdown(0); });
    for (auto& thread : threads)
        thread.join();
    // Every pending open is answered with TERMINATED.
    for (const auto& open : opens)
        expectClientError(await(open), TERMINATED);
    EXPECT_EQ(notifications->observers, 0);
}

TEST_F(Client, ObserversAndContinuationsMayCallTheClientBackShutdownIncluded)
{
    // An observer that opens the document again, then shuts the client down, from inside its
    // callback on the thread that completed the request.
    class CallingBack : public RecordingObserver
    {
    public:
        // On the first "opened" it reopens the document by SID. The continuation stores the result
        // and shuts the client down from inside that callback. The second "opened", which comes
        // from the reopen, only records the line.
        void onOpened(std::shared_ptr<ITSDocument> document) override
        {
            add("opened");
            if (++opens > 1)
                return;
            client->openDocument(self, TestOpenOptions(document->getSid(), ITSOpenOptions::OpenExisting))
                .then([this](const ITSClient::DocumentResult& reopened) {
                    reopenedAs = reopened.value;
                    client->shutdown(0);
                    shutDown = true;
                });
        }
        // This shared handle keeps the client alive; it is reset at the end.
        std::shared_ptr<ITSClient> client;
        // A weak pointer to itself, so the observer can pass itself to the reopen.
        std::weak_ptr<CallingBack> self;
        std::atomic<int> opens{0};
        std::shared_ptr<ITSDocument> reopenedAs;
        std::atomic<bool> shutDown{false};
    };
    auto client = make();
    auto calling = std::make_shared<CallingBack>();
    calling->client = client;
    calling->self = calling;
    script({FakeAnswer::respond(200, CLIENT_OPENED)});
    const auto first = await(client->openDocument(calling, TestOpenOptions("doc", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(first.success);
    // The test waits until the continuation has shut the client down and both "opened" calls have
    // arrived.
    ASSERT_TRUE(waitUntil([&] { return calling->shutDown && calling->opens == 2; }));
    // The reopen from inside the callback returned the instance that was already open.
    EXPECT_EQ(calling->reopenedAs, first.value);
    EXPECT_EQ(notifications->observers, 0);
    // Opens after the shutdown made inside the callback are refused with TERMINATED.
    expectClientError(await(client->openDocument(observer, TestOpenOptions("doc", 1))), TERMINATED);
    calling->client.reset();
}

}  // namespace
}  // namespace lumo::sync_test
