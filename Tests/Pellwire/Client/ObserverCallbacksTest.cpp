/*
 * Checks that an observer may call back into the client from inside its own connection callbacks
 * without deadlock or lost results. ActingObserver first records each callback through
 * RecordingObserver, then performs one parameterised action on the client for a bounded number of
 * callbacks. The action is a disconnect, a request, a token update or a stop, and the observer
 * keeps the futures these return. The test walks the client through connect, init, a transport
 * error and a disconnect, then stops it and checks every kept future.
 */
#include "Pellwire/Client/ClientFixture.h"

#include "HttpTransport/TNHttpResponse.h"

namespace lumo::pellwire::client_test {

namespace {

// The call the observer makes on the client from inside its callbacks; one test instance per
// value.
enum class Action
{
    Disconnect,
    SendRequest,
    UpdateToken,
    Stop,
};

using RequestResult = lumo::TOperationResult<std::shared_ptr<lumo::TNHttpResponse>, lumo::TSharedError>;
using UpdateResult = lumo::TOperationResult<void, lumo::TSharedError>;

/// Calls back into the client from inside every connection report, a few times at most, and
/// keeps what those calls return.
class ActingObserver : public RecordingObserver
{
public:
    // The client is held weakly; once it is destroyed, act does nothing.
    ActingObserver(Action action, std::weak_ptr<Client> client) : action(action), client(std::move(client)) {}

    // Sets how many more callbacks may act; it starts at zero, so nothing acts until armed.
    void arm(int times) { remaining = times; }

    void onConnected() override
    {
        RecordingObserver::onConnected();
        act();
    }
    void onClientAskedDisconnect() override
    {
        RecordingObserver::onClientAskedDisconnect();
        act();
    }
    void onDisconnecting(const std::string& reason) override
    {
        RecordingObserver::onDisconnecting(reason);
        act();
    }
    void onDisconnected(const std::string& reason) override
    {
        RecordingObserver::onDisconnected(reason);
        act();
    }
    void onError(const std::string& text, Error code) override
    {
        RecordingObserver::onError(text, code);
        act();
    }
    void onFatalError(const std::string& text, Error code) override
    {
        RecordingObserver::onFatalError(text, code);
        act();
    }

    std::vector<lumo::future<RequestResult, std::exception_ptr>> requests;
    std::vector<lumo::future<UpdateResult, std::exception_ptr>> updates;
    std::atomic<int> acted{0};

private:
    void act()
    {
        auto strong = client.lock();
        // fetch_sub returns the count before the decrement, so after arm(6) exactly six callbacks
        // act. Later ones push the count below zero and return.
        if (!strong || remaining.fetch_sub(1) <= 0) {
            return;
        }
        ++acted;
        switch (action) {
        case Action::Disconnect:
            strong->disconnect();
            break;
        case Action::SendRequest: {
            auto future = strong->sendRequest(httpRequest("https://h/p"));
            // Locked because callbacks may come from client threads while the test reads the
            // futures under the same mutex.
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(future);
            break;
        }
        case Action::UpdateToken: {
            auto future = strong->updateToken("token-from-callback");
            std::lock_guard<std::mutex> lock(mutex);
            updates.push_back(future);
            break;
        }
        case Action::Stop:
            strong->stop();
            break;
        }
    }

    const Action action;
    const std::weak_ptr<Client> client;
    std::atomic<int> remaining{0};

public:
    // Public so the test can lock it while reading requests and updates.
    std::mutex mutex;
};

}  // namespace

class ObserverCallbacks : public ClientTest, public ::testing::WithParamInterface<Action>
{
};

TEST_P(ObserverCallbacks, MayCallBackIntoTheClientWithoutDeadlockOrLoss)
{
    auto acting = std::make_shared<ActingObserver>(GetParam(), client);
    client->addObserver(acting);
    drain();
    // Armed only after the drain, so only callbacks caused by the following steps can spend the
    // six actions.
    acting->arm(6);

    // Step by step: what the observer does may move the client on from Connected at once.
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    ASSERT_TRUE(acting->waitFor("connected"));
    // With Stop, the client is already stopping after "connected", so no transport events are fed.
    if (GetParam() != Action::Stop) {
        client->onTransportError("boom", TransportError::ServerError);
        client->onTransportDisconnected("down", TransportError::UnknownError);
        // The strand is not held: it still serves new work.
        drain();
    }
    // The event is recorded before the observer acts on it.
    EXPECT_TRUE(eventually([&] { return acting->acted.load() > 0; }));

    switch (GetParam()) {
    case Action::Disconnect:
        EXPECT_TRUE(acting->has("clientAskedDisconnect"));
        break;
    case Action::Stop:
        ASSERT_TRUE(logs.waitFor("stop - end"));
        EXPECT_TRUE(client->stopped.load());
        break;
    default:
        break;
    }

    // Stopping ends whatever the observer started, so every kept future must now be answered.
    client->stop();
    std::lock_guard<std::mutex> lock(acting->mutex);
    for (auto& request : acting->requests) {
        // Requests made from callbacks end with some error, never success, as none was answered by
        // the gateway.
        EXPECT_NE(awaitResult(request).error, lumo::TSharedError::None);
    }
    for (auto& update : acting->updates) {
        // Token updates made from callbacks fail with Failed once the client stops.
        EXPECT_EQ(awaitResult(update).error, lumo::TSharedError::Failed);
    }
}

INSTANTIATE_TEST_SUITE_P(Actions,
                         ObserverCallbacks,
                         ::testing::Values(Action::Disconnect, Action::SendRequest, Action::UpdateToken, Action::Stop),
                         [](const ::testing::TestParamInfo<Action>& info) {
                             switch (info.param) {
                             case Action::Disconnect:
                                 return std::string("Disconnect");
                             case Action::SendRequest:
                                 return std::string("SendRequest");
                             case Action::UpdateToken:
                                 return std::string("UpdateToken");
                             case Action::Stop:
                                 return std::string("Stop");
                             }
                             // Reached only for a value outside the four listed; it gives an empty
                             // name.
                             return std::string();
                         });

}  // namespace lumo::pellwire::client_test
