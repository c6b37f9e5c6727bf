/*
 * Unit tests of NotificationClient made by the factory and driven through FakePellwireClient,
 * whose recorded context calls and observers let each test play the Pellwire side by hand. sync
 * adds a StrandBarrier observer whose first report can only come after everything already queued
 * on the client's strand. The tests therefore use it as a barrier and read the aggregated
 * transport state it reports. The tests cover subscription bookkeeping and the add and update
 * context calls, transport-state aggregation and fatal errors, Shutdown from inside callbacks,
 * token logging, and how each kind of exception from a registration manager reaches the observer.
 */
#include <gtest/gtest.h>

#include <future>

#include "Common/ThreadedExecutor.h"
#include "HttpTransport/ITNPayload.h"
#include "Notify/Errors.h"
#include "Notify/INotificationClient.h"
#include "Notify/NotificationClient.h"
#include "NotifyFakes.h"
#include "Support/LogCapture.h"

namespace lumo::notify {
namespace {

using test::completes;
using test::FakePellwireClient;
using test::RecordingRegistrationObserver;
using test::RecordingSubscriber;
using test::RecordingTransportObserver;
using test::waitUntil;
using CtxStates = pellwire::INotificationCtxObserver::RegistrationStates;
using States = std::vector<int>;


/// Runs on the client's strand behind everything queued before it: a transport observer that
/// is added is told the current state at once.
class StrandBarrier : public ITransportStateObserver
{
public:
    void onTransportStateChanged(TransportStates state, BindingType) override
    {
        // Only the first report fulfils the promise; a later state change before removal would
        // otherwise set it a second time, and std::promise throws on that.
        if (!done.exchange(true)) {
            seen.set_value(static_cast<int>(state));
        }
    }
    std::atomic<bool> done{false};
    std::promise<int> seen;
};

// Ignores every context event, so a test can go on calling it after a failed lookup.
class IgnoringCtxObserver : public pellwire::INotificationCtxObserver
{
public:
    void onStateChanged(const std::string&, RegistrationStates) override {}
    void onDeleted(const std::string&) override {}
    void onFatalError(const std::string&, pellwire::Error) override {}
};

class NotificationClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        client = NotificationClientFactory::CreateNotificationClient(pool, nullptr, "secret-token-0", pellwire,
                                                                     nullptr, timings);
        // An ASSERT in SetUp stops the test before any step uses a null client.
        ASSERT_TRUE(client);
    }
    void TearDown() override
    {
        if (client) {
            client->Shutdown();
            client.reset();
        }
        // The pool is stopped only after the client has been shut down and released.
        pool->stop();
    }

    /// Waits until the strand ran everything queued so far; answers the aggregated state.
    int sync()
    {
        auto barrier = std::make_shared<StrandBarrier>();
        auto seen = barrier->seen.get_future();
        client->AddTransportObserver(barrier);
        // The ten-second bound turns a stuck strand into a failure instead of a hang; callers get
        // -1 in that case.
        const bool served = seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(served) << "the client's strand never came round";
        client->RemoveTransportObserver(barrier);
        return served ? seen.get() : -1;
    }

    void init()
    {
        client->Init("data_sync");
        sync();
        // Init must have added exactly one observer to the Pellwire client; the tests reach the
        // client through it with observer().
        ASSERT_EQ(pellwire->observerCount(), 1u);
    }

    /// Plays what the Pellwire client reports once the session is up and the context is put.
    void connectAndRegister()
    {
        pellwire->observer()->onConnected();
        // Both reports use the id of the last recorded context call, the add that Init put.
        contextObserver()->onStateChanged(pellwire->lastCall().id, CtxStates::Registering);
        contextObserver()->onStateChanged(pellwire->lastCall().id, CtxStates::Registered);
    }

    /// Plays the gateway's answer to the context request out.
    void answerContext(CtxStates answer = CtxStates::Registered)
    {
        // The id is taken from the most recent context call, so the answer goes to whichever add
        // or update was sent last.
        contextObserver()->onStateChanged(pellwire->lastCall().id, answer);
    }

    /// The observer of the first context put; a stand-in that ignores everything (and a failed
    /// check) when there is none.
    std::shared_ptr<pellwire::INotificationCtxObserver> contextObserver()
    {
        // The observer is held weakly by the fake, so lock fails once the client has dropped it.
        if (auto observer = test::firstOf(pellwire->ctxCalls()).observer.lock()) {
            return observer;
        }
        ADD_FAILURE() << "no notification context was put";
        return std::make_shared<IgnoringCtxObserver>();
    }

    Timings timings;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "NotifyTest");
    std::shared_ptr<FakePellwireClient> pellwire = std::make_shared<FakePellwireClient>();
    std::shared_ptr<INotificationClient> client;
};

TEST_F(NotificationClientTest, InitRegistersTheConnectionAndFollowsSubscriptions)
{
    auto subscriber = std::make_shared<RecordingSubscriber>();
    // Refused before Init with code 1 and the message checked below; no context call is made for
    // it.
    client->Subscribe("A", {PW}, subscriber);  // refused: not initialised yet
    init();
    answerContext();
    client->Subscribe("B", {PW}, subscriber);
    sync();
    client->Subscribe("A", {PW}, subscriber);
    sync();
    answerContext();
    sync();

    ASSERT_EQ(subscriber->errorList().size(), 1u);
    EXPECT_EQ(subscriber->errorList()[0].code, 1u);
    EXPECT_EQ(subscriber->errorList()[0].message, "Notification client isn't initialized");

    const auto calls = pellwire->ctxCalls();
    // Trace: Init sends the add (0); B, subscribed after the add was answered, goes out in an
    // update (1); A, subscribed while that update was out, waits for its answer and then goes in a
    // third call listing A and B.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, "add");
    EXPECT_EQ(calls[0].productId, "data_sync");
    EXPECT_EQ(calls[2].kind, "update");
    EXPECT_EQ(calls[2].messageTypes, (std::vector<std::string>{"A", "B"}));

    // C has no subscriber, and the targeted A payload arrives as the raw bytes, so exactly two
    // deliveries are expected.
    pellwire->observer()->onMessageReceived(R"({"orv_message_type":"B","v":1})");
    pellwire->observer()->onTargetedMessageReceived(
        "A", std::make_shared<TNPayloadHelper<std::string>>(std::string("raw")));
    pellwire->observer()->onMessageReceived(R"({"orv_message_type":"C","v":2})");
    ASSERT_TRUE(waitUntil([&] { return subscriber->receivedCount() == 2; }));
    EXPECT_EQ(subscriber->receivedNotifications(), (std::vector<std::string>{"B|3|{\"v\":1}", "A|3|raw"}));
}

TEST_F(NotificationClientTest, ADroppedHandleUnsubscribesAPersistentOneStays)
{
    auto dropping = std::make_shared<RecordingSubscriber>();
    // With keepHandles false the subscriber does not hold on to its handle.
    dropping->keepHandles = false;
    auto keeping = std::make_shared<RecordingSubscriber>();
    init();
    client->Subscribe("A", {PW}, dropping);
    client->Subscribe("B", {PW}, keeping);
    sync();
    answerContext();  // the add: then one update carries both types
    sync();
    answerContext();
    sync();
    ASSERT_EQ(keeping->subscribedCount(), 1u);
    // B's handle is made persistent before the test lets it go, so B stays subscribed while A,
    // whose handle was never kept, is removed; the last update therefore carries only B.
    keeping->handles[0]->setPersistent(true);
    keeping->handles.clear();
    sync();
    answerContext();  // A dropped: its update goes once the one out is answered
    sync();
    const auto last = pellwire->lastCall();
    EXPECT_EQ(last.messageTypes, std::vector<std::string>{"B"});
}

TEST_F(NotificationClientTest, ASubscriptionIsToldOnceTheGatewayAnsweredARequestCarryingItsType)
{
    // Told only when an answer carried its type, each once; a refused request tells too (the
    // subscription goes on); a type already answered is told at once; Shutdown answers the rest.
    auto subscriber = std::make_shared<RecordingSubscriber>();
    // Syncs first so every report queued on the strand has arrived, then copies the list under the
    // subscriber's own lock.
    const auto told = [&] {
        sync();
        std::lock_guard<std::mutex> lock(subscriber->mutex);
        return subscriber->subscribedTypes;
    };
    init();
    client->Subscribe("A", {PW}, subscriber);
    EXPECT_EQ(told(), std::vector<std::string>{});
    answerContext();  // the add carried no type
    EXPECT_EQ(told(), std::vector<std::string>{});
    client->Subscribe("B", {PW}, subscriber);  // joins the update of A that is out
    sync();
    answerContext();
    EXPECT_EQ(told(), std::vector<std::string>{"A"});
    client->Subscribe("A", {PW}, subscriber);  // the gateway holds A already
    // A second subscription to A is told at once, since an answer already carried A.
    EXPECT_EQ(told(), (std::vector<std::string>{"A", "A"}));
    // A fatal error on the context ends the update that was out with B; B is still told and no
    // error reaches the subscriber.
    contextObserver()->onFatalError("put failed", pellwire::Error::PUT_NOTIFICATION_CTX_TIMEOUT);
    EXPECT_EQ(told(), (std::vector<std::string>{"A", "A", "B"}));
    answerContext();  // the same types put again (a new connection): nobody is told twice
    client->Subscribe("C", {PW}, subscriber);
    client->Subscribe("D", {BindingType::APN}, subscriber);  // not a Pellwire type: told at once
    EXPECT_EQ(told(), (std::vector<std::string>{"A", "A", "B", "D"}));
    EXPECT_TRUE(subscriber->errorList().empty());

    // Shutdown reports C, still unanswered, as an error with code 1 rather than as subscribed, so
    // told stays at four entries.
    client->Shutdown();
    ASSERT_EQ(subscriber->errorList().size(), 1u);
    EXPECT_EQ(subscriber->errorList()[0].code, 1u);
    EXPECT_EQ(told().size(), 4u);
}

TEST_F(NotificationClientTest, TransportStateFollowsConnectionAndRegistration)
{
    auto observer = std::make_shared<RecordingTransportObserver>();
    init();
    client->AddTransportObserver(observer);
    connectAndRegister();
    sync();
    pellwire->observer()->onDisconnecting("lost");
    pellwire->observer()->onDisconnected("lost");
    contextObserver()->onStateChanged(pellwire->lastCall().id, CtxStates::Registering);  // stored, no recompute
    pellwire->observer()->onConnected();
    contextObserver()->onStateChanged(pellwire->lastCall().id, CtxStates::Registered);
    pellwire->observer()->onError("minor", pellwire::Error::TRANSPORT_ERROR);
    pellwire->observer()->onClientAskedDisconnect();
    sync();
    // Six values in all: the state reported when the observer was added, then one for each change
    // the events above cause.
    EXPECT_EQ(observer->values(), (States{2, 0, 1, 0, 1, 2}));
    for (auto binding : observer->bindings) {
        EXPECT_EQ(binding, PW);
    }
}

TEST_F(NotificationClientTest, AFatalErrorDeniesUntilTheConnectionIsEstablishedAgain)
{
    auto observer = std::make_shared<RecordingTransportObserver>();
    init();
    client->AddTransportObserver(observer);
    connectAndRegister();
    // The fatal error comes while connected and registered, and the disconnect that follows
    // doesn't replace the denied state.
    pellwire->observer()->onFatalError("Unauthorized", pellwire::Error::UNAUTHORIZED);
    pellwire->observer()->onDisconnected("closed");
    sync();
    EXPECT_EQ(observer->last(), 3);

    // The Pellwire client connects again by itself: nothing else clears the denial.
    pellwire->observer()->onConnected();
    EXPECT_EQ(sync(), 1);

    // A transport fatal error gives a different state from the unauthorized one, and the next
    // connect clears it too.
    pellwire->observer()->onFatalError("Certificate", pellwire::Error::TRANSPORT_ERROR);
    EXPECT_EQ(sync(), 4);
    pellwire->observer()->onConnected();
    EXPECT_EQ(sync(), 1);
    EXPECT_EQ(observer->values(), (States{2, 0, 1, 3, 1, 4, 1}));
}

TEST_F(NotificationClientTest, AFatalErrorWhileNotConnectedIsForgottenOnConnecting)
{
    init();
    // While not connected the fatal error changes nothing in the reported state, and onConnected
    // forgets it.
    pellwire->observer()->onFatalError("Unauthorized", pellwire::Error::UNAUTHORIZED);
    EXPECT_EQ(sync(), 2);
    pellwire->observer()->onConnected();
    EXPECT_EQ(sync(), 0);  // connecting, not denied
}

TEST_F(NotificationClientTest, ShutdownRefusesRegistrationsAndOnlyLogsEvents)
{
    lumo::test::LogCapture log;
    auto registration = std::make_shared<RecordingRegistrationObserver>();
    init();
    connectAndRegister();
    EXPECT_EQ(sync(), 1);
    client->Shutdown();
    // A second Shutdown does nothing more: the Pellwire observer is removed only once.
    client->Shutdown();
    EXPECT_EQ(pellwire->removedObservers, 1);
    // After Shutdown, Register fails on the observer with code 1, and Pellwire events are only
    // logged, so onConnected no longer moves the state.
    client->Register(BindingType::APN, "device", registration);
    pellwire->observer()->onConnected();
    EXPECT_EQ(sync(), 2);
    ASSERT_EQ(registration->errors.size(), 1u);
    EXPECT_EQ(registration->errors[0].code, 1u);
    EXPECT_TRUE(log.contains("Notification client is not inited"));

    // Init again: a new registration manager and a new context.
    client->Init("data_sync");
    sync();
    // A second add shows that Init after Shutdown starts over with a new context instead of
    // reusing the first one.
    EXPECT_EQ(pellwire->ctxCalls().size(), 2u);
    EXPECT_EQ(pellwire->lastCall().kind, "add");
}

TEST_F(NotificationClientTest, ShutdownWhileStrandOperationsRunIsSafe)
{
    // The strand reads the registration manager while Shutdown drops it on this thread; the
    // sanitizer builds check the hand-over.
    auto subscriber = std::make_shared<RecordingSubscriber>();
    auto registration = std::make_shared<RecordingRegistrationObserver>();
    init();
    // Each round queues strand work that uses the registration manager, so Shutdown on this thread
    // overlaps with that work.
    for (int i = 0; i < 200; ++i) {
        client->Subscribe("T" + std::to_string(i), {PW}, subscriber);
        client->Register(PW, "internal pellwire address", registration);
        client->UpdateToken("secret-token");
    }
    client->Shutdown();
    sync();
    const auto errors = subscriber->errorList();
    // Each of the 200 subscriptions ends in exactly one way: told subscribed before Shutdown, or
    // failed with code 1 after it.
    EXPECT_EQ(subscriber->subscribedCount() + errors.size(), 200u);
    for (const auto& error : errors) {
        EXPECT_EQ(error.code, 1u);
    }
}

TEST_F(NotificationClientTest, TokensNeverReachTheLog)
{
    lumo::test::LogCapture log;
    // Set before Init and again after it, so both the uninitialised and initialised paths are
    // checked for logging.
    client->SetNewToken("secret-token-1");
    init();
    client->UpdateToken("secret-token-2");
    client->SetNewToken("secret-token-3");
    sync();
    EXPECT_TRUE(log.contains("Updating token... [***]"));
    EXPECT_FALSE(log.contains("secret-token"));
}

// --- Callbacks that stop or release the client ---

/// A registration observer that drops the last reference to the client from its first report.
class ReleasingRegistrationObserver : public RecordingRegistrationObserver
{
public:
    void onRegStateChanged(const BindingType& binding, const std::string& address, RegistrationStates state) override
    {
        RecordingRegistrationObserver::onRegStateChanged(binding, address, state);
        // Releasing held here drops the test's only strong reference while the client is inside
        // its own report.
        held.reset();
    }
    std::shared_ptr<INotificationClient> held;
};

TEST_F(NotificationClientTest, TheLastReferenceMayBeDroppedInsideAContextReport)
{
    auto observer = std::make_shared<ReleasingRegistrationObserver>();
    init();
    client->Register(PW, "internal pellwire address", observer);
    sync();
    auto context = contextObserver();
    ASSERT_TRUE(context);
    const auto id = pellwire->lastCall().id;
    std::weak_ptr<INotificationClient> weak = client;
    observer->held = std::move(client);
    // The report must return even though the client loses its last owner during it.
    EXPECT_TRUE(completes([&] { context->onStateChanged(id, CtxStates::Registering); }));
    // a task of the client's own that is still finishing may hold it a moment longer
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    EXPECT_EQ(observer->stateValues(), std::vector<RegistrationStates>{RegistrationStates::Registering});
}

/// Shuts the client down from its first notification, once the test has queued a second one.
class ShuttingDownSubscriber : public RecordingSubscriber
{
public:
    void onReceivedNotification(const BindingType& binding, const std::string& messageType,
                                const std::shared_ptr<ITNPayload>& payload) override
    {
        RecordingSubscriber::onReceivedNotification(binding, messageType, payload);
        // exchange lets only the first delivery take the shutdown path, even if deliveries
        // overlap.
        if (!first.exchange(false)) {
            return;
        }
        // Blocks until the test has queued the second message, so Shutdown runs with one
        // notification still pending; the test expects that one delivered anyway.
        secondQueued.get_future().wait();
        if (auto alive = client.lock()) {
            alive->Shutdown();
        }
        // Set only after Shutdown has returned, so the test's wait also covers Shutdown called
        // from inside the callback.
        shutDown.set_value();
    }
    std::weak_ptr<INotificationClient> client;
    std::atomic<bool> first{true};
    std::promise<void> secondQueued;
    std::promise<void> shutDown;
};

TEST_F(NotificationClientTest, ShutdownFromANotificationCallbackDeliversWhatWasQueued)
{
    auto subscriber = std::make_shared<ShuttingDownSubscriber>();
    subscriber->client = client;
    init();
    client->Subscribe("A", {PW}, subscriber);
    sync();
    auto shutDown = subscriber->shutDown.get_future();
    pellwire->observer()->onMessageReceived(R"({"orv_message_type":"A","n":1})");
    pellwire->observer()->onMessageReceived(R"({"orv_message_type":"A","n":2})");
    // Released only after both messages were handed over; the subscriber waits for this inside its
    // first delivery.
    subscriber->secondQueued.set_value();
    EXPECT_EQ(shutDown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waitUntil([&] { return subscriber->receivedCount() == 2; }));
    EXPECT_EQ(pellwire->removedObservers, 1);
}

/// Shuts the client down when the transport state becomes Connected.
class ShuttingDownTransportObserver : public RecordingTransportObserver
{
public:
    void onTransportStateChanged(TransportStates state, BindingType binding) override
    {
        RecordingTransportObserver::onTransportStateChanged(state, binding);
        // Other states are only recorded; the first Connected calls Shutdown from inside the
        // callback.
        if (state != TransportStates::Connected) {
            return;
        }
        if (auto alive = client.lock()) {
            alive->Shutdown();
        }
        shutDown.set_value();
    }
    std::weak_ptr<INotificationClient> client;
    std::promise<void> shutDown;
};

TEST_F(NotificationClientTest, ShutdownFromATransportStateCallback)
{
    auto observer = std::make_shared<ShuttingDownTransportObserver>();
    observer->client = client;
    auto shutDown = observer->shutDown.get_future();
    init();
    client->AddTransportObserver(observer);
    connectAndRegister();
    ASSERT_EQ(shutDown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pellwire->removedObservers, 1);
    // No state after the one that triggered Shutdown reaches the observer.
    EXPECT_EQ(observer->values(), (States{2, 0, 1}));
}

// --- Failures of the registration manager reach the caller's observer ---

/// A registration manager whose every operation throws what the test chose.
class ThrowingRegistrationMgr : public IRegistrationMgr
{
public:
    explicit ThrowingRegistrationMgr(std::function<void()> fault) : fault_(std::move(fault)) {}
    // Start, Stop and the token calls don't throw, so Init succeeds; each type and registration
    // operation runs the chosen fault instead.
    void Start() override {}
    void Stop() override {}
    void SetToken(const std::string&) override {}
    void UpdateToken(const std::string&) override {}
    void AddMessageType(const std::string&, const std::vector<BindingType>&) override { fault_(); }
    void RemoveMessageType(const std::string&, const std::vector<BindingType>&) override { fault_(); }
    void Register(const BindingType&, const std::string&, const std::weak_ptr<IRegistrationObserver>&) override
    {
        fault_();
    }
    void Unregister(const BindingType&, const std::string&, const std::weak_ptr<IRegistrationObserver>&) override
    {
        fault_();
    }

private:
    std::function<void()> fault_;
};

class FixedManagerProxy : public IRegistrationModuleProxy
{
public:
    explicit FixedManagerProxy(std::shared_ptr<IRegistrationMgr> manager) : manager_(std::move(manager)) {}
    std::shared_ptr<ITNHttpTransport> GetHttpTransport(const std::shared_ptr<ITDConfigurationProvider>&) override
    {
        return {};
    }
    lumo::optional<std::shared_ptr<IRegTransport>> GetRegisterTransport() override { return {}; }
    lumo::optional<std::shared_ptr<IRegSession>> GetRegisterSession(const BindingType&) override { return {}; }
    // Only the manager is provided; the transport and session getters return empty.
    lumo::optional<std::shared_ptr<IRegistrationMgr>> GetRegistrationMgr() override { return manager_; }

private:
    std::shared_ptr<IRegistrationMgr> manager_;
};

TEST(NotificationClientFailures, EachKindOfExceptionReachesTheObserver)
{
    struct Case
    {
        const char* name;
        std::function<void()> fault;
        std::uint32_t status;
        std::uint32_t code;
        std::string text;  // after "<kind> during <operation>"
    } cases[] = {
        {"notification exception", [] { throw TNException("Refused", Error::BadRequest, 20001); }, 20001, 6,
         ": TNException: Refused, Public error code: 20001"},
        {"standard exception", [] { throw std::runtime_error("Broken"); }, 0, 0, ": Broken"},
        {"anything else", [] { throw 7; }, 0, 19, ""},
    };
    // kinds[i] pairs with cases[i]: the prefix the client writes for a TNException, a
    // std::exception and anything else.
    const char* kinds[] = {"Notification exception", "STD exception", "Unknown exception"};
    for (size_t i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        // A fresh pool and client for each case keep one case's reports apart from the next.
        auto pool = std::make_shared<ThreadedExecutor>(2, "NotifyFailures");
        auto client = std::make_shared<NotificationClient>(
            pool, std::make_shared<FixedManagerProxy>(std::make_shared<ThrowingRegistrationMgr>(c.fault)), "token",
            std::weak_ptr<pellwire::IClient>(), nullptr, Timings{});
        client->Init("data_sync");
        auto registration = std::make_shared<RecordingRegistrationObserver>();
        auto subscriber = std::make_shared<RecordingSubscriber>();
        client->Register(BindingType::APN, "device", registration);
        client->Unregister(BindingType::APN, "device", registration);
        client->Subscribe("A", {PW}, subscriber);
        // Waits for the subscribe error, which was queued after the register and unregister calls.
        EXPECT_TRUE(waitUntil([&] { return subscriber->errorList().size() == 1; })) << c.name;
        std::vector<TErrorInfo> errors;
        {
            std::lock_guard<std::mutex> lock(registration->mutex);
            errors = registration->errors;
        }
        // An empty TErrorInfo stands in when the subscriber got nothing, keeping the entry count
        // fixed so the size check below reports the real shortfall.
        errors.push_back(subscriber->errorList().empty() ? TErrorInfo{} : subscriber->errorList()[0]);
        const char* operations[] = {"registration", "unregistration", "subscribing"};
        ASSERT_EQ(errors.size(), 3u) << c.name;
        for (size_t k = 0; k < 3; ++k) {
            // Subscription errors carry status 0 even for the TNException case, while registration
            // and unregistration pass its public code 20001 as status.
            EXPECT_EQ(errors[k].status, k == 2 ? 0u : c.status) << c.name << ", " << operations[k];
            // The code depends only on the kind of exception, 6, 0 and 19 for the three cases,
            // whatever the operation.
            EXPECT_EQ(errors[k].code, c.code) << c.name << ", " << operations[k];
            EXPECT_EQ(errors[k].message, std::string(kinds[i]) + " during " + operations[k] + c.text)
                << c.name << ", " << operations[k];
        }
        // Shut down and stop the pool each round before the next case builds its own.
        client->Shutdown();
        client.reset();
        pool->stop();
    }
}

}  // namespace
}  // namespace lumo::notify
