#include <gtest/gtest.h>

#include <future>

#include "Common/ThreadedExecutor.h"
#include "HttpTransport/ITNPayload.h"
#include "Notify/INotificationClient.h"
#include "NotifyFakes.h"
#include "Support/LogCapture.h"

namespace lumo::notify {
namespace {

using test::FakePellwireClient;
using test::RecordingRegistrationObserver;
using test::RecordingSubscriber;
using test::RecordingTransportObserver;
using test::waitUntil;
using CtxStates = pellwire::INotificationCtxObserver::RegistrationStates;
using States = std::vector<int>;

const BindingType PW = BindingType::PELLWIRE;

/// Runs on the client's strand behind everything queued before it: a transport observer that
/// is added is told the current state at once.
class StrandBarrier : public ITransportStateObserver
{
public:
    void onTransportStateChanged(TransportStates state, BindingType) override
    {
        if (!done.exchange(true)) {
            seen.set_value(static_cast<int>(state));
        }
    }
    std::atomic<bool> done{false};
    std::promise<int> seen;
};

class NotificationClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        timings.notify.queueDrainPollInterval = std::chrono::milliseconds(1);
        client = NotificationClientFactory::CreateNotificationClient(pool, nullptr, "secret-token-0", pellwire,
                                                                     nullptr, timings);
        ASSERT_TRUE(client);
    }
    void TearDown() override
    {
        if (client) {
            client->Shutdown();
            client.reset();
        }
        pool->stop();
    }

    /// Waits until the strand ran everything queued so far; answers the aggregated state.
    int sync()
    {
        auto barrier = std::make_shared<StrandBarrier>();
        auto seen = barrier->seen.get_future();
        client->AddTransportObserver(barrier);
        EXPECT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        client->RemoveTransportObserver(barrier);
        return seen.get();
    }

    void init()
    {
        client->Init("data_sync");
        sync();
        ASSERT_EQ(pellwire->observerCount(), 1u);
    }

    /// Plays what the Pellwire client reports once the session is up and the context is put.
    void connectAndRegister()
    {
        auto observer = pellwire->observer();
        observer->onConnected();
        contextObserver()->onStateChanged(pellwire->lastCall().id, CtxStates::Registering);
        contextObserver()->onStateChanged(pellwire->lastCall().id, CtxStates::Registered);
    }

    std::shared_ptr<pellwire::INotificationCtxObserver> contextObserver()
    {
        return pellwire->ctxCalls().front().observer.lock();
    }

    Timings timings;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "NotifyTest");
    std::shared_ptr<FakePellwireClient> pellwire = std::make_shared<FakePellwireClient>();
    std::shared_ptr<INotificationClient> client;
};

TEST_F(NotificationClientTest, InitRegistersTheConnectionAndFollowsSubscriptions)
{
    auto subscriber = std::make_shared<RecordingSubscriber>();
    client->Subscribe("A", {PW}, subscriber);  // refused: not initialised yet
    init();
    client->Subscribe("B", {PW}, subscriber);
    client->Subscribe("A", {PW}, subscriber);
    sync();

    ASSERT_EQ(subscriber->errorList().size(), 1u);
    EXPECT_EQ(subscriber->errorList()[0].code, 1u);
    EXPECT_EQ(subscriber->errorList()[0].message, "Notification client isn't initialized");

    const auto calls = pellwire->ctxCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, "add");
    EXPECT_EQ(calls[0].productId, "data_sync");
    EXPECT_EQ(calls[2].kind, "update");
    EXPECT_EQ(calls[2].messageTypes, (std::vector<std::string>{"A", "B"}));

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
    dropping->keepHandles = false;
    auto keeping = std::make_shared<RecordingSubscriber>();
    init();
    client->Subscribe("A", {PW}, dropping);
    client->Subscribe("B", {PW}, keeping);
    sync();
    keeping->handles[0]->setPersistent(true);
    keeping->handles.clear();
    sync();
    const auto last = pellwire->lastCall();
    EXPECT_EQ(last.messageTypes, std::vector<std::string>{"B"});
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
    pellwire->observer()->onFatalError("Unauthorized", pellwire::Error::UNAUTHORIZED);
    pellwire->observer()->onDisconnected("closed");
    sync();
    EXPECT_EQ(observer->last(), 3);

    // The application hands in a new token and the Pellwire client connects with it.
    client->UpdateToken("secret-token-1");
    pellwire->observer()->onConnected();
    EXPECT_EQ(sync(), 1);

    pellwire->observer()->onFatalError("Certificate", pellwire::Error::TRANSPORT_ERROR);
    EXPECT_EQ(sync(), 4);
    pellwire->observer()->onConnected();
    EXPECT_EQ(sync(), 1);
    EXPECT_EQ(observer->values(), (States{2, 0, 1, 3, 1, 4, 1}));
}

TEST_F(NotificationClientTest, AFatalErrorWhileNotConnectedShowsOnlyOnceConnected)
{
    init();
    pellwire->observer()->onFatalError("Unauthorized", pellwire::Error::UNAUTHORIZED);
    EXPECT_EQ(sync(), 2);
}

TEST_F(NotificationClientTest, ShutdownRefusesRegistrationsAndOnlyLogsEvents)
{
    lumo::test::LogCapture log;
    auto registration = std::make_shared<RecordingRegistrationObserver>();
    init();
    connectAndRegister();
    EXPECT_EQ(sync(), 1);
    client->Shutdown();
    client->Shutdown();
    EXPECT_EQ(pellwire->removedObservers, 1);
    client->Register(BindingType::APN, "device", registration);
    pellwire->observer()->onConnected();
    EXPECT_EQ(sync(), 2);
    ASSERT_EQ(registration->errors.size(), 1u);
    EXPECT_EQ(registration->errors[0].code, 1u);
    EXPECT_TRUE(log.contains("Notification client is not inited"));

    // Init again: a new registration manager and a new context.
    client->Init("data_sync");
    sync();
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
    for (int i = 0; i < 200; ++i) {
        client->Subscribe("T" + std::to_string(i), {PW}, subscriber);
        client->Register(PW, "internal pellwire address", registration);
        client->UpdateToken("secret-token");
    }
    client->Shutdown();
    sync();
    const auto errors = subscriber->errorList();
    EXPECT_EQ(subscriber->subscribedCount() + errors.size(), 200u);
    for (const auto& error : errors) {
        EXPECT_EQ(error.code, 1u);
    }
}

TEST_F(NotificationClientTest, TokensNeverReachTheLog)
{
    lumo::test::LogCapture log;
    client->SetNewToken("secret-token-1");
    init();
    client->UpdateToken("secret-token-2");
    client->SetNewToken("secret-token-3");
    sync();
    EXPECT_TRUE(log.contains("Updating token... [***]"));
    EXPECT_FALSE(log.contains("secret-token"));
}

}  // namespace
}  // namespace lumo::notify
