/*
 * Runs the client side of a Pellwire connection. The public calls are handed to `...Method`
 * counterparts, which the code's own comments tie to a strand; each matching `...Impl` then passes
 * the event to the current state of a state machine, and the registered states decide what happens
 * next. Incoming frames are parsed in `onMessageReceived`. Pings, closes and client updates are
 * answered there, notifications go to the observers, and replies are matched by id against a
 * mutex-guarded table of pending upstream requests. One reply timer, armed for the earliest
 * deadline in that table, expires those requests. `stop()` raises a flag before it drains the
 * timers, requests, contexts, observers, deferred events and token updates, so every waiting
 * caller hears an outcome.
 */
#include "Pellwire/PellwireClient.h"

#include <algorithm>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>

#include "Common/JsonText.h"
#include "Common/Timer.h"
#include "Common/UidGenerator.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/IModuleProxy.h"
#include "Pellwire/NotificationCtxTimerTask.h"
#include "Pellwire/PellwireClientImpl.h"
#include "Pellwire/PellwireEvent.h"
#include "Pellwire/PellwireLog.h"
#include "Pellwire/PellwireObserver.h"
#include "Common/TUri.h"
#include "Pellwire/Protocol/Messages/UpstreamRequest.h"
#include "Pellwire/PellwireStates.h"
#include "Pellwire/Protocol/LogMask.h"
#include "Pellwire/Protocol/Messages/ClientUpdate.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/TokenReissueResult.h"
#include "Pellwire/Protocol/Messages/Update.h"
#include "Pellwire/Protocol/Parser.h"
#include "Pellwire/TNInMemoryTokenStorage.h"
#include "Pellwire/TNPellwireRequestTask.h"
#include "Pellwire/UpdateTokenObserver.h"
#include "Pellwire/Websocket/TNWebsocket.h"

namespace lumo::pellwire {

// Never destroyed: a library thread may still answer a caller while the program exits.
const std::string& Client::STOPPED_TEXT = *new std::string("Pellwire has been stopped");
// Each of these texts is allocated once and never freed, for the reason given above. Callers
// receive them together with the matching `Error` code.
const std::string& Client::UPDATE_TIMEOUT_TEXT = *new std::string("Update timeout");
const std::string& Client::TOKEN_REFUSED_TEXT = *new std::string("Token refused: it is not valid UTF-8 text");
const std::string& Client::REPLACED_TEXT = *new std::string("Replaced by a newer token");
const std::string& Client::DISCONNECTED_TEXT = *new std::string("Pellwire has disconnected");

namespace {

// This is compared with the error code of a failed init or update reply. On a match, the impl is
// told that the token has expired before the state hears of the failure.
constexpr uint32_t TOKEN_EXPIRED_ERROR_CODE = 20104;
// This is the client update type that `receivedClientUpdateImpl` acts on. Every other type is only
// logged.
const std::string& TOKEN_ABOUT_TO_EXPIRE = *new std::string("token_about_to_expire");

// Copies the payload bytes into a string. It returns an empty string when the typed payload, its
// buffer or its bytes are missing, so callers can log or forward the result without any null
// checks of their own.
std::string payloadText(const TypedPayloadPtr& typed)
{
    if (!typed || !typed->payload || typed->payload->size() == 0) {
        return {};
    }
    return std::string(typed->payload->begin(), typed->payload->size());
}

/// True when the frames that carry the token (session start and update) can be written with it:
/// the header is JSON text, which the encoder refuses for bytes that are not UTF-8. The encoder's
/// own error is not passed on, since it quotes the offending bytes of the secret.
bool canBeSent(const std::string& token)
{
    try {
        // A throwaway update frame is built with the token and encoded only to see whether
        // encoding succeeds. The frame itself is discarded.
        messages::Update(token, "").encode();
        return true;
    } catch (...) {
        // Any exception counts as a refusal, and its message is dropped along with the offending
        // bytes.
        return false;
    }
}

/// `authData` when its token can be sent; throws `std::invalid_argument` otherwise.
lumo::AuthData acceptedAuthData(lumo::AuthData authData)
{
    // This is called from the constructor's initialiser list. A token that cannot be sent
    // therefore makes the constructor throw, and no client is built with it.
    if (!canBeSent(authData.token)) {
        throw std::invalid_argument(Client::TOKEN_REFUSED_TEXT);
    }
    return authData;
}

// Null JSON, an empty object and an empty array count as absent. Any other value, including a
// scalar such as `false` or `0`, counts as provided.
bool tweaksProvided(const nlohmann::json& tweaks)
{
    if (tweaks.is_null()) {
        return false;
    }
    if (tweaks.is_object() || tweaks.is_array()) {
        return !tweaks.empty();
    }
    return true;
}

}  // namespace

// Builds a client with no module proxy, so the client creates its own websocket in
// `recreateTransport`. It returns nullptr rather than throwing when the executor is already gone,
// but the constructor can still throw `std::invalid_argument` for a token that cannot be sent.
std::shared_ptr<IClient> ClientFactory::create(const std::weak_ptr<lumo::AbstractExecutor>& executor,
                                               lumo::AuthData authData,
                                               std::shared_ptr<lumo::ITDConfigurationProvider> configurationProvider,
                                               lumo::ClientMetadata clientMetadata,
                                               const lumo::Timings& timings)
{
    auto pool = executor.lock();
    if (!pool) {
        lumo::TLPlainLogLineHelper(lumo::TLLogLevel::warning)("Pellwire.Client.Factory", 0)
            << "Executor is destroyed. Returning nullptr.";
        return nullptr;
    }
    return std::make_shared<Client>(pool, nullptr, std::move(authData), std::move(configurationProvider),
                                    std::move(clientMetadata), timings);
}

// Allocates its five timers from the pool, and the destructor returns them. The token is checked
// by `acceptedAuthData` while the members are initialised, so a refused token throws out of the
// constructor.
Client::Client(const std::shared_ptr<lumo::AbstractExecutor>& pool,
               std::shared_ptr<IModuleProxy> moduleProxy,
               lumo::AuthData authData,
               std::shared_ptr<lumo::ITDConfigurationProvider> configurationProvider,
               lumo::ClientMetadata clientMetadata,
               const lumo::Timings& timings)
    : lumo::ActiveObject<Client>(pool)
    , lumo::TLLoggable("Pellwire.Client")
    , executor(pool)
    , impl(std::make_unique<ClientImpl>(pool, *this))
    , moduleProxy(std::move(moduleProxy))
    , authData(acceptedAuthData(std::move(authData)))
    , clientMetadata(std::move(clientMetadata))
    , stateMachine(std::make_unique<PellwireStateMachine>())
    , retryTimer(pool->allocateTimer())
    , transportConnectingTimer(pool->allocateTimer())
    , closeWaitTimer(pool->allocateTimer())
    , replyTimer(pool->allocateTimer())
    , configurationProvider(std::move(configurationProvider))
    , putRetryTimer(pool->allocateTimer())
    , timings(timings)
{
    // One state object is registered for each `PellwireStates` value, and each is built with the
    // same pool. The machine starts in `Disconnected`.
    auto& machine = stateMachine->machine;
    machine.registerState(static_cast<int>(PellwireStates::Final), std::make_shared<states::Final>(pool));
    machine.registerState(static_cast<int>(PellwireStates::Disconnected), std::make_shared<states::Disconnected>(pool));
    machine.registerState(static_cast<int>(PellwireStates::TransportConnecting), std::make_shared<states::TransportConnecting>(pool));
    machine.registerState(static_cast<int>(PellwireStates::Initialising), std::make_shared<states::Initialising>(pool));
    machine.registerState(static_cast<int>(PellwireStates::Connected), std::make_shared<states::Connected>(pool));
    machine.registerState(static_cast<int>(PellwireStates::Updating), std::make_shared<states::Updating>(pool));
    machine.registerState(static_cast<int>(PellwireStates::Disconnecting), std::make_shared<states::Disconnecting>(pool));
    machine.registerState(static_cast<int>(PellwireStates::TransportDisconnecting), std::make_shared<states::TransportDisconnecting>(pool));
    machine.registerState(static_cast<int>(PellwireStates::WaitOffloadSocketClosed), std::make_shared<states::WaitOffloadSocketClosed>(pool));
    machine.registerState(static_cast<int>(PellwireStates::Reconnecting), std::make_shared<states::Reconnecting>(pool));
    machine.registerState(static_cast<int>(PellwireStates::UpdateRegistration), std::make_shared<states::UpdateRegistration>(pool));
    machine.setCurrentStateId(static_cast<int>(PellwireStates::Disconnected));

    // A caller that gives no token storage gets an in-memory one. `handleContinuationTokenReply`
    // can then call `put` and `processAuthAttemptStatus` without checking for null.
    if (!this->authData.tokenStorage) {
        this->authData.tokenStorage = std::make_shared<lumo::TNInMemoryTokenStorage>();
    }
    // Tweaks reach the impl only when `tweaksProvided` accepts them. A null value or an empty
    // object or array leaves the impl's tweaks untouched.
    if (tweaksProvided(this->authData.tweaks)) {
        PW_LOG(error) << "Pellwire Tweaks provided";
        impl->tweaks = this->authData.tweaks;
    }
    PW_LOG(info) << "client: version: " << "" << ", build id: " << "1" << ", build branch: " << ""
                 << ", os: " << "ios" << ", arch: " << "x86_64";
}

// `stop()` runs first, so every pending caller is answered and four of the timers are cancelled
// before all five are returned to the pool. When the pool is already gone, the timers are not
// deallocated.
Client::~Client()
{
    PW_LOG(debug) << "~Client - begin";
    stop();
    if (auto pool = executor.lock()) {
        pool->deallocateTimer(retryTimer);
        pool->deallocateTimer(transportConnectingTimer);
        pool->deallocateTimer(replyTimer);
        pool->deallocateTimer(closeWaitTimer);
        pool->deallocateTimer(putRetryTimer);
    }
    PW_LOG(debug) << "~Client - end";
}

PellwireStates Client::currentStateId() const
{
    // The machine stores plain ints. The cast back is sound because every id it holds was
    // registered from this enum in the constructor.
    return static_cast<PellwireStates>(stateMachine->machine.currentStateId());
}

std::shared_ptr<states::Base> Client::currentState() const
{
    return stateMachine->machine.getCurrentState();
}

// ---- public operations ----------------------------------------------------------------------

void Client::addObserver(const std::weak_ptr<IObserver>& observer)
{
    // This forwarder and the ones below only hand the call over. The work happens in the matching
    // `...Impl` further down.
    addObserverMethod(observer);
}

void Client::removeObserver(const std::weak_ptr<IObserver>& observer)
{
    removeObserverMethod(observer);
}

// The id is created here, before any state sees the context, so it can be returned at once. The
// caller passes it later to `updateNotificationCtx` or `deleteNotificationCtx`.
std::string Client::addNotificationCtx(const std::vector<std::string>& messageTypes,
                                       const std::string& productId,
                                       std::chrono::seconds ttl,
                                       const std::string& protocolVersion,
                                       const std::weak_ptr<INotificationCtxObserver>& observer)
{
    auto context = std::make_shared<TNNotificationCtx>();
    context->id = lumo::UidGenerator::get(36);
    context->messageTypes = messageTypes;
    context->productId = productId;
    context->ttl = ttl;
    context->protocolVersion = protocolVersion;
    addNotificationCtxMethod(context, observer);
    return context->id;
}

void Client::updateNotificationCtx(const std::string& id,
                                   const std::vector<std::string>& messageTypes,
                                   std::chrono::seconds ttl,
                                   const std::string& protocolVersion,
                                   const std::weak_ptr<INotificationCtxObserver>& observer)
{
    // Unlike the add path, the context built here carries no product id. Only the id, message
    // types, ttl and protocol version are set.
    auto context = std::make_shared<TNNotificationCtx>();
    context->id = id;
    context->messageTypes = messageTypes;
    context->ttl = ttl;
    context->protocolVersion = protocolVersion;
    updateNotificationCtxMethod(context, observer);
}

void Client::deleteNotificationCtx(const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    deleteNotificationCtxMethod(id, observer);
}

void Client::connect()
{
    connectMethod();
}

void Client::disconnect()
{
    disconnectMethod();
}

// Always returns a future that settles through the observer. It settles at once when the token is
// refused or the client is stopping, and otherwise when the state machine answers.
lumo::future<lumo::TOperationResult<void, lumo::TSharedError>, std::exception_ptr> Client::updateToken(const std::string& token)
{
    auto observer = std::make_shared<UpdateTokenObserver>();
    auto future = observer->getFuture();
    // Refused before any state stores it: the working token stays, and with it the next session.
    if (!canBeSent(token)) {
        PW_LOG(warning) << "updateToken: " << TOKEN_REFUSED_TEXT;
        observer->onFailed(TOKEN_REFUSED_TEXT, Error::UPDATE_ERROR);
        return future;
    }
    // Known until it completes, so that `stop()` can complete it whichever queue it waits in.
    {
        std::lock_guard<std::mutex> lock(tokenUpdates.mutex);
        auto& waiting = tokenUpdates.value;
        // Entries whose observer is gone or already completed are pruned before the new one is
        // added, so the list does not grow with every update.
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [](const std::weak_ptr<UpdateTokenObserver>& weak) {
                                         auto alive = weak.lock();
                                         return !alive || alive->isCompleted();
                                     }),
                      waiting.end());
        waiting.push_back(observer);
    }
    // A stopped client serves no update; its caller hears so instead of waiting for ever.
    if (isShuttingDown()) {
        observer->onFailed(STOPPED_TEXT, Error::STOPPED);
        return future;
    }
    updateTokenMethod(token, observer);
    return future;
}

void Client::stop()
{
    PW_LOG(debug) << "stop - begin";
    // `exchange` makes `stop()` run its body once: later calls, including the one from the
    // destructor, return here. The flag is raised before anything is drained, so
    // `addUpstreamRequest` and `sendRequestImpl` refuse new work from now on.
    if (stopped.exchange(true)) {
        PW_LOG(debug) << "stop - ignoring, already stopped";
        return;
    }
    auto pool = executor.lock();
    if (pool) {
        if (auto timer = retryTimer.lock()) {
            // A cancelled wait ends with `operation_aborted`, which the reply timer's handler
            // ignores.
            timer->cancel();
        }
        if (auto timer = transportConnectingTimer.lock()) {
            timer->cancel();
        }
        if (auto timer = replyTimer.lock()) {
            timer->cancel();
        }
        if (auto timer = closeWaitTimer.lock()) {
            timer->cancel();
        }
    }
    // Every pending upstream request is failed with the stopped text, whether or not the pool
    // still exists.
    stopUpstreamRequests(Error::STOPPED);

    // The contexts are taken out under their lock, so the observer calls below run without that
    // lock held.
    auto contexts = lumo::locked_take(notificationContexts);
    // Context observers are told about the stop only while the pool exists. Without the pool, the
    // contexts are just dropped.
    if (pool) {
        for (auto& [id, task] : contexts) {
            if (auto observer = task->getObserver().lock()) {
                observer->onFatalError(STOPPED_TEXT, Error::STOPPED);
            }
            task->cancel();
        }
    }
    contexts.clear();

    PW_LOG(debug) << "Cleaning observers list - begin";
    {
        std::lock_guard<std::mutex> lock(observers.mutex);
        // Once this set is cleared, `onMessageReceived` finds no observer to deliver to.
        observers.value.clear();
    }
    PW_LOG(debug) << "Cleaning observers list - end";

    // What the states deferred is never served now; each caller waiting on it hears so.
    lumo::locked_take(deferredRequests);
    auto deferred = lumo::locked_take(savedEvents);
    for (auto& event : deferred) {
        event->abandon();
    }
    deferred.clear();
    // The transport is stopped but kept. Only `resetTransport` drops it.
    if (auto current = getTransport()) {
        current->stop();
    }
    markShuttingDown();
    // After the flag: an update posted before it and skipped by the strand now is completed here,
    // and one made after it has already been answered by `updateToken` itself.
    auto updates = lumo::locked_take(tokenUpdates);
    for (auto& weak : updates) {
        if (auto update = weak.lock()) {
            update->onFailed(STOPPED_TEXT, Error::STOPPED);
        }
    }
    PW_LOG(debug) << "stop - end";
}

void Client::reconnect()
{
    PW_LOG(debug) << "reconnect - begin";
    // The toggle is tried on the caller's thread first. Only when the impl refuses it is the
    // reconnect queued.
    if (!impl->toggleRetry()) {
        // A state that arms the retry may have begun without arming it yet: the strand asks again
        // once that state's entry is over, so that the reconnect is not lost.
        reconnectMethod();
    }
    PW_LOG(debug) << "reconnect - end";
}

void Client::reconnectImpl()
{
    PW_LOG(debug) << "reconnectImpl in state " << currentState()->name();
    // This is the second and last attempt, so its result is not checked.
    impl->toggleRetry();
}

// ---- transport callbacks ----------------------------------------------------------------------

void Client::onTransportConnected()
{
    PW_LOG(debug) << "onTransportConnected in state " << currentState()->name();
    onTransportConnectedMethod();
}

void Client::onTransportDisconnected(const std::string& reason, TransportError error)
{
    PW_LOG(debug) << "onTransportDisconnected in state " << currentState()->name();
    onTransportDisconnectedMethod(reason, error);
}

void Client::onTransportError(const std::string& reason, TransportError error)
{
    PW_LOG(debug) << "onTransportError in state " << currentState()->name();
    // An invalid token or an unauthorised refusal takes the fatal path. Every other transport
    // error goes through the ordinary error path.
    if (error == TransportError::InvalidToken || error == TransportError::Unauthorized) {
        onFatalErrorMethod(reason, error);
    } else {
        onTransportErrorMethod(reason, error);
    }
}

// Every exception raised while handling the frame is caught at the bottom and logged with secrets
// masked, so a malformed frame never propagates into the transport. Anything that touches the
// state machine is handed over through a `...Method` call.
void Client::onMessageReceived(const std::shared_ptr<std::vector<char>>& frame)
{
    try {
        // The trace line is built only when trace logging is on, and the frame passes through
        // `maskSecrets` before it is written.
        if (lumo::TLLog::enabled(lumo::TLLogLevel::trace)) {
            lumo::TLLog line(logPrefix(), logObjectId(), lumo::TLLogLevel::trace, true, 4096);
            line << "onMessageReceived (" << (frame ? frame->size() : 0) << ")\n"
                 << (frame ? maskSecrets(*frame) : std::string());
        }
        auto message = Parser::parse(frame);
        const auto& id = message->getId();
        PW_LOG(debug) << "onMessageReceived, method = " << static_cast<int>(message->getMethod()) << ", id = " << id;

        switch (message->getMethod()) {
        case messages::PING:
            PW_LOG(debug) << "processPingMessage in state " << currentState()->name() << ", " << id;
            // A ping gets an empty success reply and changes nothing else.
            sendSuccessReplyMethod(id, std::string());
            break;
        case messages::CLOSE: {
            PW_LOG(debug) << "processCloseMessage " << id;
            auto close = std::static_pointer_cast<messages::Close>(message);
            const auto& status = close->getStatus();
            PW_LOG(info) << "Server has just initiated process of closing connection! " << status.code << ": " << status.status;
            auto payload = close->getPayload();
            if (payload && payload->payload) {
                auto text = payloadText(payload);
                PW_LOG(info) << "Close description: " << (text.empty() ? std::string("<empty payload>") : text);
            }
            // The success reply is requested before the close is handed to the state.
            sendSuccessReplyMethod(id, std::string());
            closeRemotelyMethod(status, payload);
            break;
        }
        case messages::NOTIFICATION: {
            PW_LOG(debug) << "processNotificationMessage in state " << currentState()->name() << ", " << id;
            auto notification = std::static_pointer_cast<messages::Notification>(message);
            auto payload = notification->getPayload();
            // An empty notification is refused with 400 and reaches no observer.
            if (!payload || !payload->payload || payload->payload->size() == 0) {
                PW_LOG(warning) << "Message is skipped. Payload is empty!";
                sendErrorReplyMethod(id, 400u, std::string("Bad request"), std::string("Notification message must carry data"));
                break;
            }
            // A notification is acknowledged once it carries data, even when no observer will
            // receive it.
            sendSuccessReplyMethod(id, std::string());
            // Observers are called on a copy of the set, without holding the observers mutex.
            auto copy = lumo::locked_clone(observers);
            if (copy.empty()) {
                PW_LOG(warning) << "Message is skipped. There are no observers to receive message";
                break;
            }
            const auto& messageType = notification->getMessageType();
            // An untyped notification reaches observers as text. A typed one reaches them as its
            // message type plus the raw payload buffer.
            if (messageType.empty()) {
                auto text = payloadText(payload);
                for (auto& weak : copy) {
                    if (auto observer = weak.lock()) {
                        observer->onMessageReceived(text);
                    }
                }
            } else {
                for (auto& weak : copy) {
                    if (auto observer = weak.lock()) {
                        observer->onTargetedMessageReceived(messageType, payload->payload);
                    }
                }
            }
            break;
        }
        case messages::REPLY: {
            PW_LOG(debug) << "processReplyMessage in state " << currentState()->name() << ", " << id;
            auto reply = std::static_pointer_cast<messages::Reply>(message);
            // A reply to a `MESSAGE` request is completed right here. A reply to any other
            // request, or one whose id is unknown, goes through `receivedReplyMethod`.
            if (!receivedMessageReply(reply)) {
                receivedReplyMethod(reply);
            }
            break;
        }
        case messages::CLIENT_UPDATE:
            PW_LOG(debug) << "processClientUpdateMessage in state " << currentState()->name() << ", " << id;
            sendSuccessReplyMethod(id, std::string());
            receivedClientUpdateMethod(std::static_pointer_cast<messages::ClientUpdate>(message));
            break;
        default:
            PW_LOG(warning) << "Not yet implemented support for incoming messages with method "
                            << static_cast<int>(message->getMethod());
            // A frame with an unknown method is answered with 501 rather than dropped.
            sendErrorReplyMethod(id, 501u, std::string("Not implemented yet"), std::string());
            break;
        }
    } catch (...) {
        // The diagnostic text may quote frame contents, so it is masked before it is logged.
        PW_LOG(critical) << "Exception while processing incoming message: "
                         << maskSecrets(boost::current_exception_diagnostic_information());
    }
}

// ---- strand dispatchers ---------------------------------------------------------------------

#define PW_DISPATCH(operation) PW_LOG(debug) << #operation " in state " << state->name()

// Each dispatcher below reads the current state once and passes the event to it. A state may
// switch the machine during the call, so the saved `state` is the one that was current on entry.
void Client::closeRemotelyImpl(Status status, TypedPayloadPtr payload)
{
    auto state = currentState();
    PW_DISPATCH(closeRemotelyImpl);
    state->closeRemotely(*this, status, payload);
}

void Client::disconnectImpl()
{
    auto state = currentState();
    PW_DISPATCH(disconnectImpl);
    // Nothing asked before brings the connection up again once it is down: a waiting connect is
    // dropped, and a waiting token update is answered as not sent, its token kept for the next
    // connect (as the states that take an update at once keep it).
    states::Base::takeSaved(*this, [](const events::Event& event) { return dynamic_cast<const events::Connect*>(&event) != nullptr; });
    // Every queued update is taken out. The token of the last one taken is kept in `authData`
    // before all of them are failed.
    const auto updates = states::Base::takeSavedUpdates(*this);
    if (!updates.empty()) {
        authData.token = updates.back()->token;
    }
    states::Base::failUpdates(updates, DISCONNECTED_TEXT, Error::DISCONNECTED);
    state->disconnect(*this);
}

void Client::connectImpl()
{
    auto state = currentState();
    PW_DISPATCH(connectImpl);
    // A connect drops a queued disconnect, just as a disconnect drops a queued connect, so of the
    // two only the latest one reaches the state.
    states::Base::takeSaved(*this, [](const events::Event& event) { return dynamic_cast<const events::Disconnect*>(&event) != nullptr; });
    state->connect(*this);
}

void Client::updateTokenImpl(std::string token, std::shared_ptr<UpdateTokenObserver> observer)
{
    auto state = currentState();
    PW_DISPATCH(updateTokenImpl);
    // A token the application has replaced is never presented: the updates still waiting leave the
    // queue, and each is answered as this one will be.
    const auto replaced = states::Base::takeSavedUpdates(*this);
    // With an observer, each replaced update's observer is tied to the new one through `replace`.
    // Without one, the replaced updates fail with `REPLACED_TEXT`.
    if (observer) {
        for (const auto& older : replaced) {
            observer->replace(older->observer);
        }
    } else {
        states::Base::failUpdates(replaced, REPLACED_TEXT, Error::UPDATE_ERROR);
    }
    state->updateToken(*this, token, observer);
}

void Client::sendMessageImpl(std::shared_ptr<messages::UpstreamRequest> message,
                             std::shared_ptr<IUpstreamMessageResultObserver> observer,
                             lumo::optional<std::chrono::milliseconds> timeout)
{
    // `sendRequestImpl` calls this directly rather than through a `...Method` wrapper, so on that
    // path the state's `sendMessage` runs on the caller's thread.
    auto state = currentState();
    PW_LOG(debug) << "sendMessageImpl in state " << state->name() << ", " << message->getId();
    state->sendMessage(*this, message, observer, timeout);
}

void Client::cancelHttpMessageImpl(std::string id)
{
    auto state = currentState();
    PW_DISPATCH(cancelHttpMessageImpl);
    state->cancelMessage(*this, id);
}

void Client::stopImpl()
{
    auto state = currentState();
    PW_DISPATCH(stopImpl);
    state->stop(*this);
}

void Client::addNotificationCtxImpl(std::shared_ptr<TNNotificationCtx> context, std::weak_ptr<INotificationCtxObserver> observer)
{
    auto state = currentState();
    PW_DISPATCH(addNotificationCtxImpl);
    state->addNotificationCtx(*this, context, observer);
}

void Client::updateNotificationCtxImpl(std::shared_ptr<TNNotificationCtx> context, std::weak_ptr<INotificationCtxObserver> observer)
{
    auto state = currentState();
    PW_DISPATCH(updateNotificationCtxImpl);
    state->updateNotificationCtx(*this, context, observer);
}

void Client::deleteNotificationCtxImpl(std::string id, std::weak_ptr<INotificationCtxObserver> observer)
{
    auto state = currentState();
    PW_DISPATCH(deleteNotificationCtxImpl);
    state->deleteNotificationCtx(*this, id, observer);
}

void Client::onTransportConnectedImpl()
{
    auto state = currentState();
    PW_DISPATCH(onTransportConnectedImpl);
    state->transportConnected(*this);
}

void Client::onTransportDisconnectedImpl(std::string reason, TransportError error)
{
    auto state = currentState();
    PW_DISPATCH(onTransportDisconnectedImpl);
    state->disconnected(*this, reason, error);
}

void Client::onTransportErrorImpl(std::string reason, TransportError error)
{
    auto state = currentState();
    PW_DISPATCH(onTransportErrorImpl);
    state->error(*this, reason, error);
}

void Client::onFatalErrorImpl(std::string reason, TransportError error)
{
    auto state = currentState();
    PW_DISPATCH(onFatalErrorImpl);
    state->fatalError(*this, reason, error);
}

void Client::retryTimeoutImpl()
{
    auto state = currentState();
    PW_DISPATCH(retryTimeoutImpl);
    state->retryTimeout(*this);
}

void Client::closeWaitTimeoutImpl(uint64_t arming)
{
    auto state = currentState();
    // `arming` identifies which close wait armed the timer. A late expiry from an earlier wait is
    // ignored, so it cannot end a newer wait early.
    if (!impl->isCurrentCloseWait(arming)) {
        PW_LOG(debug) << "closeWaitTimeoutImpl in state " << state->name() << ": the wait has ended already";
        return;
    }
    PW_DISPATCH(closeWaitTimeoutImpl);
    state->closeWaitTimeout(*this);
}

void Client::putRetryTimeoutImpl()
{
    // `takeDuePuts` gives the contexts whose put-retry wait is over. The state is read again for
    // each one, since putting one context may change the state.
    for (const auto& id : impl->takeDuePuts()) {
        auto state = currentState();
        PW_DISPATCH(putRetryTimeoutImpl);
        state->putNotificationCtxAgain(*this, id);
    }
}

void Client::transportConnectingTimeoutImpl()
{
    auto state = currentState();
    PW_DISPATCH(transportConnectingTimeoutImpl);
    state->transportConnectingTimeout(*this);
}

void Client::sendErrorReplyImpl(std::string id, unsigned int code, std::string status, std::string payload)
{
    auto state = currentState();
    PW_DISPATCH(sendErrorReplyImpl);
    state->sendErrorReply(*this, id, code, status, payload);
}

void Client::sendSuccessReplyImpl(std::string id, std::string payload)
{
    auto state = currentState();
    PW_DISPATCH(sendSuccessReplyImpl);
    state->sendSuccessReply(*this, id, payload);
}

#undef PW_DISPATCH

void Client::addObserverImpl(std::weak_ptr<IObserver> weak)
{
    auto state = currentState();
    PW_LOG(debug) << "addObserverImpl in state " << state->name();
    PW_LOG_OF(impl.get(), debug) << "addObserver";
    // An observer that has already expired is neither told the status nor added.
    auto observer = weak.lock();
    if (!observer) {
        return;
    }
    // A new observer first hears where the connection stands. Any state that is neither connected
    // nor disconnecting is reported as disconnected.
    if (state->isConnected()) {
        observer->onConnected();
    } else if (state->isDisconnecting()) {
        observer->onDisconnecting("disconnect in progress");
    } else {
        observer->onDisconnected("Unknown reason");
    }
    // The observer is inserted only after the status call, so it hears that status before any
    // notification reaches it.
    std::lock_guard<std::mutex> lock(observers.mutex);
    observers.value.insert(weak);
}

void Client::removeObserverImpl(std::weak_ptr<IObserver> weak)
{
    PW_LOG(debug) << "removeObserverImpl in state " << currentState()->name();
    PW_LOG_OF(impl.get(), debug) << "removeObserver";
    std::lock_guard<std::mutex> lock(observers.mutex);
    observers.value.erase(weak);
}

void Client::onRetryTimeout()
{
    retryTimeoutMethod();
}

void Client::onTransportConnectingTimeout()
{
    transportConnectingTimeoutMethod();
}

// ---- transport ----------------------------------------------------------------------------

void Client::recreateTransport()
{
    std::lock_guard<std::mutex> lock(transport.mutex);
    // An existing transport is kept, and only an empty slot is filled. The proxy's transport is
    // used when there is a proxy; otherwise a new websocket is made with the auth certificates.
    if (transport.value) {
        return;
    }
    if (moduleProxy) {
        // If the proxy's transport has expired, the slot stays empty.
        transport.value = moduleProxy->GetTransport().lock();
        return;
    }
    if (auto pool = executor.lock()) {
        transport.value = std::make_shared<TNWebsocket>(pool, authData.certificates, timings.websocket);
    } else {
        lumo::TLPlainLogLineHelper(lumo::TLLogLevel::warning)("Websocket.Factory", 0) << "Executor is destroyed. Returning nullptr.";
        transport.value.reset();
    }
}

std::shared_ptr<ITransport> Client::getTransport() const
{
    return lumo::locked_clone(transport);
}

void Client::resetTransport()
{
    std::shared_ptr<ITransport> dropped;
    {
        std::lock_guard<std::mutex> lock(transport.mutex);
        // The transport is swapped out under the lock and released when the function returns, so
        // its destructor runs after the mutex is free.
        dropped.swap(transport.value);
    }
}

// ---- pending requests -----------------------------------------------------------------------

bool Client::addUpstreamRequest(const std::shared_ptr<messages::Message>& message,
                                std::chrono::milliseconds timeout,
                                const std::shared_ptr<IResultObserver>& observer)
{
    // A null observer is replaced by a `NoResultObserver`, so every later path can call `onFailed`
    // without checking.
    std::shared_ptr<IResultObserver> resultObserver = observer ? observer : std::make_shared<NoResultObserver>();
    auto pool = impl->pool.lock();
    std::shared_ptr<TNPellwireRequestTask> task;
    if (pool) {
        std::lock_guard<std::mutex> lock(upstreamRequests.mutex);
        // `stop()` raises the flag before it takes the table under this lock: a request entered
        // after the flag would hear neither a reply nor its time-out (the timer skips a stopped
        // client), so its caller would wait for ever.
        if (!stopped.load()) {
            // A wait too long for the clock never ends, as the timer would have it.
            const auto now = TNPellwireRequestTask::Clock::now();
            // `room` is the time left before the clock's maximum time point. For example, with
            // `timeout` equal to `milliseconds::max()`, `now + timeout` would overflow, so the
            // deadline becomes `time_point::max()` instead.
            const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(TNPellwireRequestTask::Clock::time_point::max() - now);
            const auto deadline = timeout >= room ? TNPellwireRequestTask::Clock::time_point::max() : now + timeout;
            task = std::make_shared<TNPellwireRequestTask>(message, resultObserver, deadline);
            upstreamRequests.value.emplace(message->getId(), task);
        }
    }
    if (!task) {
        // Without the pool there is no timer to bound the wait either.
        resultObserver->onFailed(STOPPED_TEXT, Error::STOPPED);
        return false;
    }
    PW_LOG(debug) << "Waiting " << timeout.count() << " ms for the reply to " << message->getId();
    // The timer is armed outside the table lock, and `armReplyTimer` only ever moves it earlier.
    armReplyTimer(task->deadline());
    return true;
}

void Client::armReplyTimer(std::chrono::steady_clock::time_point deadline)
{
    auto timer = replyTimer.lock();
    if (!timer) {
        return;
    }
    std::lock_guard<std::mutex> lock(replyWait.mutex);
    auto& wait = replyWait.value;
    // One timer serves every pending request, and it only moves to an earlier deadline. If it is
    // armed for now+5s, a request due at now+2s re-arms it to now+2s, while one due at now+9s
    // leaves it alone.
    if (wait.armed && wait.until <= deadline) {
        return;
    }
    wait.armed = true;
    wait.until = deadline;
    // Replaces the wait for a later deadline, whose handler then sees the abort.
    timer->expires_at(deadline);
    // The handler holds only a weak reference, so a pending wait does not keep the client alive.
    timer->async_wait([weakSelf = weak_from_this()](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (auto self = weakSelf.lock()) {
            self->onReplyTimer();
        }
    });
}

void Client::onReplyTimer()
{
    // Disarmed before the scan: a request entered meanwhile either is seen by the scan or arms
    // the timer itself.
    {
        std::lock_guard<std::mutex> lock(replyWait.mutex);
        replyWait.value.armed = false;
    }
    const auto now = TNPellwireRequestTask::Clock::now();
    std::vector<std::shared_ptr<messages::Message>> expired;
    lumo::optional<TNPellwireRequestTask::Clock::time_point> next;
    {
        std::lock_guard<std::mutex> lock(upstreamRequests.mutex);
        for (const auto& [id, task] : upstreamRequests.value) {
            // A task that `expire` returns a message for is collected. Of the others, only those
            // with a future deadline take part in choosing the next arming.
            if (auto message = task->expire(now)) {
                expired.push_back(std::move(message));
            } else if (task->deadline() > now && (!next || task->deadline() < *next)) {
                next = task->deadline();
            }
        }
    }
    // The timer is re-armed for the earliest remaining deadline before the expired requests are
    // reported.
    if (next) {
        armReplyTimer(*next);
    }
    // After `markShuttingDown`, `stop()` has already failed and removed every request, so nothing
    // is reported.
    if (isShuttingDown()) {
        return;
    }
    for (auto& message : expired) {
        // Each expired request stays in the table until `requestTimeoutImpl` removes it. A reply
        // that arrives first removes it instead.
        requestTimeoutMethod(message);
    }
}

// Returns null when the id is unknown. Of a reply and a time-out for the same request, whichever
// removes it second gets null.
std::shared_ptr<TNPellwireRequestTask> Client::removeUpstreamRequest(const std::string& id)
{
    std::lock_guard<std::mutex> lock(upstreamRequests.mutex);
    auto it = upstreamRequests.value.find(id);
    if (it == upstreamRequests.value.end()) {
        return nullptr;
    }
    auto task = it->second;
    upstreamRequests.value.erase(it);
    return task;
}

void Client::stopUpstreamRequests(Error error)
{
    // Every removed request is failed, also when the pool is already gone: a caller waiting on
    // its future must always hear an outcome.
    auto taken = lumo::locked_take(upstreamRequests);
    // No put is waited for now: none is put again on this connection.
    impl->forgetPuts();
    // Only `DISCONNECTED` has its own text. Every other error is reported with `STOPPED_TEXT`.
    const std::string& text = error == Error::DISCONNECTED ? DISCONNECTED_TEXT : STOPPED_TEXT;
    for (auto& [id, task] : taken) {
        auto observer = task->getObserver();
        PW_LOG(debug) << "stop request: " << id << " - observer " << (observer ? "present" : "not present");
        // Each task is stopped before its observer hears of the failure.
        task->stop();
        if (observer) {
            observer->onFailed(text, error);
        }
    }
}

// The event is recorded under its request id as a weak reference, and entries whose event is gone
// or cancelled are pruned on the way. A later deferral with the same id replaces the earlier
// entry.
void Client::rememberDeferredRequest(const std::shared_ptr<events::UpstreamRequest>& event)
{
    // Released after the lock: the last hold of a claimed request may be the one taken here.
    std::vector<std::shared_ptr<events::UpstreamRequest>> claimed;
    std::lock_guard<std::mutex> lock(deferredRequests.mutex);
    auto& entries = deferredRequests.value;
    for (auto it = entries.begin(); it != entries.end();) {
        auto alive = it->second.lock();
        if (alive && !alive->isCanceled()) {
            ++it;
            continue;
        }
        claimed.push_back(std::move(alive));
        it = entries.erase(it);
    }
    entries[event->request->getId()] = event;
}

void Client::forgetDeferredRequest(const std::string& id, const events::UpstreamRequest* event)
{
    std::lock_guard<std::mutex> lock(deferredRequests.mutex);
    auto it = deferredRequests.value.find(id);
    // The entry is erased only when it still refers to this very event, so a newer deferral under
    // the same id is kept.
    if (it != deferredRequests.value.end() && it->second.lock().get() == event) {
        deferredRequests.value.erase(it);
    }
}

bool Client::withdrawDeferredRequest(const std::string& id)
{
    std::shared_ptr<events::UpstreamRequest> previous;
    // For example, suppose the first lookup finds event A but `withdraw` fails because a replay
    // holds it. If the next lookup finds a new event B, the loop tries B. If it finds A again, or
    // nothing, the request has gone out and false is returned.
    for (;;) {
        std::shared_ptr<events::UpstreamRequest> event;
        {
            std::lock_guard<std::mutex> lock(deferredRequests.mutex);
            auto it = deferredRequests.value.find(id);
            if (it != deferredRequests.value.end()) {
                event = it->second.lock();
            }
        }
        // The same request again: it was claimed (sent, expired or abandoned) and not deferred anew.
        if (!event || event == previous) {
            return false;
        }
        if (event->withdraw()) {
            forgetDeferredRequest(id, event.get());
            // The event is also removed from `savedEvents`, so no later replay of the saved events
            // reaches it.
            std::lock_guard<std::mutex> lock(savedEvents.mutex);
            auto& saved = savedEvents.value;
            saved.erase(std::remove(saved.begin(), saved.end(), std::static_pointer_cast<events::Event>(event)), saved.end());
            PW_LOG(debug) << "Withdrew the deferred request '" << id << "'";
            return true;
        }
        // A replay held it, and has sent it or deferred it anew under the same id by now.
        previous = std::move(event);
    }
}

bool Client::withdrawRequest(const std::shared_ptr<lumo::ITNHttpRequest>& request)
{
    std::string id;
    {
        // The deferred entry is found by comparing HTTP request pointers, and the id is copied
        // out. The withdrawal then happens after this lock is released, because
        // `withdrawDeferredRequest` takes the same mutex.
        std::lock_guard<std::mutex> lock(deferredRequests.mutex);
        for (const auto& [key, entry] : deferredRequests.value) {
            const auto event = entry.lock();
            if (event && event->request && event->request->getRequest() == request) {
                id = key;
                break;
            }
        }
    }
    // Not deferred (any more): it has gone out, or is going out now.
    return !id.empty() && withdrawDeferredRequest(id);
}

std::shared_ptr<NotificationCtxTimerTask> Client::getNotificationContext(const std::string& id)
{
    std::lock_guard<std::mutex> lock(notificationContexts.mutex);
    auto it = notificationContexts.value.find(id);
    // Returns null for an unknown id.
    return it == notificationContexts.value.end() ? nullptr : it->second;
}

void Client::requestTimeoutImpl(std::shared_ptr<messages::Message> message)
{
    const auto& id = message->getId();
    PW_LOG(debug) << "Timeout for request '" << id << "'";
    // The request is removed first, so a reply arriving after this finds nothing. If a reply came
    // first, this returns early.
    auto task = removeUpstreamRequest(id);
    if (!task) {
        PW_LOG(warning) << "There is no pending request for such id: " << id
                        << ". Probably the reply has been received just before timeout. Skip it.";
        return;
    }
    auto observer = task->getObserver();
    auto request = task->getRequest();
    // The task is stopped before any state hears of the time-out.
    task->stop();
    auto state = currentState();
    switch (message->getMethod()) {
    case messages::INIT:
        PW_LOG(debug) << "InitRequestTimeout in state " << state->name();
        state->initTimeout(*this);
        break;
    case messages::UPDATE:
        PW_LOG(debug) << "UpdateRequestTimeout in state " << state->name();
        state->updateTimeout(*this);
        // Settled here, whichever state sent it, as a reply is (see `handleReply`): the state
        // current now knows whether a session with its token follows.
        if (auto update = std::dynamic_pointer_cast<messages::Update>(request)) {
            currentState()->updateUnanswered(*this, update->getToken(), std::dynamic_pointer_cast<UpdateTokenObserver>(observer));
        } else if (observer) {
            observer->onFailed(UPDATE_TIMEOUT_TEXT, Error::UPDATE_TIMEOUT);
        }
        break;
    case messages::CLOSE:
        PW_LOG(debug) << "closeRequestTimeout in state " << state->name();
        state->closeRequestTimeout(*this);
        break;
    case messages::MESSAGE:
        PW_LOG(debug) << "MessageRequestTimeout in state " << state->name();
        state->timeoutForMessageRequest(*this, std::dynamic_pointer_cast<IUpstreamMessageResultObserver>(observer));
        break;
    case messages::PUT_NOTIFICATION_CTX: {
        const auto& ctxId = std::static_pointer_cast<messages::PutNotificationContext>(message)->getNotificationCtxId();
        // Only the latest put of a context has its time-out passed on to the state.
        if (!impl->isLatestPut(ctxId, id)) {
            PW_LOG(info) << "Timeout of an earlier put of notification context " << ctxId << ": a later put answers for it";
            break;
        }
        PW_LOG(debug) << "PutNotificationCtxRequestTimeout in state " << state->name();
        state->timeoutForPutNotificationCtxRequest(*this, ctxId);
        break;
    }
    case messages::DELETE_NOTIFICATION_CTX:
        PW_LOG(debug) << "DeleteNotificationCtxRequestTimeout in state " << state->name();
        state->timeoutForDeleteNotificationCtxRequest(
            *this, std::static_pointer_cast<messages::DeleteNotificationContext>(message)->getNotificationCtxId());
        break;
    default:
        PW_LOG(warning) << "This implementation can't receive timeouts for any different request, because it sends only "
                           "close and message requests";
        break;
    }
}

// ---- replies --------------------------------------------------------------------------------

bool Client::receivedMessageReply(const std::shared_ptr<messages::Reply>& reply)
{
    // Looked up and taken out under one lock: the request is this thread's from here on.
    std::shared_ptr<TNPellwireRequestTask> task;
    {
        std::lock_guard<std::mutex> lock(upstreamRequests.mutex);
        auto it = upstreamRequests.value.find(reply->getId());
        if (it == upstreamRequests.value.end()) {
            return false;
        }
        auto request = it->second->getRequest();
        if (!request || request->getMethod() != messages::MESSAGE) {
            return false;
        }
        task = std::move(it->second);
        upstreamRequests.value.erase(it);
    }
    PW_LOG(debug) << "Reply for '" << reply->getId() << "', code=" << reply->getStatus().code;
    completeReply(reply, *task);
    return true;
}

void Client::receivedReplyImpl(std::shared_ptr<messages::Reply> reply)
{
    const auto& id = reply->getId();
    const auto& status = reply->getStatus();
    PW_LOG(debug) << "Reply for '" << id << "', code=" << status.code;
    auto task = removeUpstreamRequest(id);
    if (!task) {
        PW_LOG(warning) << "There is no pending request for such reply: " << id << ". Skipping reply with code " << status.code;
        return;
    }
    completeReply(reply, *task);
}

void Client::completeReply(const std::shared_ptr<messages::Reply>& reply, TNPellwireRequestTask& task)
{
    // `take` hands over the request and its observer. An empty request means the task has already
    // been completed, so nothing more is done.
    auto [request, observer] = task.take();
    if (!request) {
        return;
    }

    const auto& status = reply->getStatus();
    bool isError = true;
    bool isFatal = false;
    TransportError error = TransportError::ServerError;
    std::string text = status.status;
    // 2xx is a success and 401 is a fatal Unauthorized. 429 and 503 carry the backoff policy JSON
    // as their text, and any other code is a non-fatal ServerError with the status text: a 404,
    // for example, yields `ServerError`, not fatal.
    if (status.code >= 200 && status.code <= 299) {
        isError = false;
    } else if (status.code == 401) {
        error = TransportError::Unauthorized;
        isFatal = true;
    } else if (status.code == 429) {
        error = TransportError::TooManyRequests;
        text = getBackoffPolicy(reply);
    } else if (status.code == 503) {
        error = TransportError::ServiceUnavailable;
        text = getBackoffPolicy(reply);
    }
    handleReply(request, reply, observer, error, text, isError, isFatal);
}

void Client::handleReply(const std::shared_ptr<messages::Message>& request,
                         const std::shared_ptr<messages::Reply>& reply,
                         const std::shared_ptr<IResultObserver>& observer,
                         TransportError error,
                         const std::string& text,
                         bool isError,
                         bool isFatal)
{
    auto state = currentState();
    const auto method = request->getMethod();
    switch (method) {
    case messages::INIT:
    case messages::UPDATE: {
        const bool init = method == messages::INIT;
        if (!isError) {
            // The continuation token is stored before the state hears `inited` or `updated`. Its
            // result only chooses the log line.
            const bool complete = handleContinuationTokenReply(request, reply);
            state = currentState();
            if (init) {
                PW_LOG(debug) << (complete ? "ReceivedSuccessInitReply" : "ReceivedInitReply") << " in state " << state->name();
                state->inited(*this);
            } else {
                PW_LOG(debug) << (complete ? "ReceivedSuccessUpdateReply" : "ReceivedUpdateReply") << " in state " << state->name();
                state->updated(*this);
                // The updating state answers its caller; a state entered since (the server closed
                // the connection meanwhile) knows nothing of the update, so the caller is answered
                // here as well. An update is answered once: the later answer is ignored.
                if (auto update = std::dynamic_pointer_cast<UpdateTokenObserver>(observer)) {
                    update->onSuccess();
                }
            }
            break;
        }
        PW_LOG(debug) << (init ? "ReceivedErrorInitReply" : "ReceivedErrorUpdateReply") << " in state " << state->name();
        // Only a matching error code notifies the impl. Other failures go straight to the state.
        if (reply->getStatus().errorCode == TOKEN_EXPIRED_ERROR_CODE) {
            impl->notifyAboutTokenExpiration();
        }
        PW_LOG(warning) << "Reply status for " << (init ? "init" : "update") << " request is failure: " << reply->getStatus().encode();
        state = currentState();
        if (isFatal) {
            state->fatalError(*this, text, error);
        } else {
            state->error(*this, text, error);
        }
        // A failed init has no caller observer to answer here. A failed update fails its caller
        // with text built from the mapped error.
        if (!init && observer) {
            observer->onFailed(states::Base::failureText(text, error), Error::UPDATE_ERROR);
        }
        break;
    }
    case messages::CLOSE:
        PW_LOG(debug) << "receivedCloseReply in state " << state->name();
        state->receivedCloseReply(*this);
        break;
    case messages::MESSAGE: {
        auto messageObserver = std::dynamic_pointer_cast<IUpstreamMessageResultObserver>(observer);
        if (!isError) {
            PW_LOG(debug) << "receivedSuccessMessageReply in state " << state->name();
            // A success reply without an HTTP status reaches the state as 200 "ok". Like the texts
            // at the top, this static is never destroyed.
            static const auto& noHttpStatus = *new Status(200, "ok", 0);
            const auto httpStatus = reply->getHttpStatus();
            const Status& status = httpStatus ? *httpStatus : noHttpStatus;
            state->receivedSuccessMessageReply(*this, status, reply->getHttpHeaders(), reply->getPayload(), messageObserver);
        } else {
            PW_LOG(warning) << "Reply status for message request is failure: " << reply->getStatus().encode();
            PW_LOG(debug) << "receivedErrorMessageReply in state " << state->name();
            state->receivedErrorMessageReply(*this, reply->getStatus(), messageObserver);
        }
        break;
    }
    case messages::PUT_NOTIFICATION_CTX: {
        const auto& ctxId = std::static_pointer_cast<messages::PutNotificationContext>(request)->getNotificationCtxId();
        const bool latest = impl->isLatestPut(ctxId, request->getId());
        if (isError && !latest) {
            // The context has been put again since (an update, or a put after this one's wait
            // ended): that put's answer tells whether the gateway holds it.
            PW_LOG(info) << "Refusal " << reply->getStatus().code << " of an earlier put of notification context " << ctxId
                         << ": a later put answers for it";
            break;
        }
        // A refusal that `asksToBackOff` accepts sets a wait for this context, derived from the
        // policy text and the configured timings.
        if (isError && states::Base::asksToBackOff(error)) {
            impl->askedToBackOff(ctxId, states::Base::backoffTimeout(text, timings.pellwire));
        }
        // Only the latest put marks the context as taken. A successful earlier put still reaches
        // the state below.
        if (!isError && latest) {
            impl->putTaken(ctxId);
        }
        if (!isError) {
            PW_LOG(debug) << "receivedSuccessPutNotificationCtxReply in state " << state->name();
            state->receivedSuccessPutNotificationCtxReply(*this, ctxId);
        } else {
            PW_LOG(warning) << "Reply status for put notification ctx request is failure: " << reply->getStatus().encode();
            PW_LOG(debug) << "receivedErrorPutNotificationCtxReply in state " << state->name();
            state->receivedErrorPutNotificationCtxReply(*this, reply->getStatus(), ctxId);
        }
        break;
    }
    case messages::DELETE_NOTIFICATION_CTX: {
        const auto& ctxId = std::static_pointer_cast<messages::DeleteNotificationContext>(request)->getNotificationCtxId();
        if (!isError) {
            PW_LOG(debug) << "receivedSuccessDeleteNotificationCtxReply in state " << state->name();
            state->receivedSuccessDeleteNotificationCtxReply(*this, ctxId);
        } else {
            PW_LOG(warning) << "Reply status for delete notification ctx request is failure: " << reply->getStatus().encode();
            PW_LOG(debug) << "receivedErrorDeleteNotificationCtxReply in state " << state->name();
            state->receivedErrorDeleteNotificationCtxReply(*this, reply->getStatus(), ctxId);
        }
        break;
    }
    default:
        PW_LOG(warning) << "This implementation can't receive replies for any different request, because it sends only close "
                           "and message requests";
        break;
    }
}

bool Client::handleContinuationTokenReply(const std::shared_ptr<messages::Message>& request, const std::shared_ptr<messages::Reply>& reply)
{
    const std::string& method = messages::METHODS[request->getMethod()];
    // Whatever part is present is still stored. The result is false when either the continuation
    // token or the reissue status is missing.
    bool complete = true;
    auto continuationToken = reply->getContinuationToken();
    if (!continuationToken.empty()) {
        authData.tokenStorage->put(continuationToken);
    } else {
        PW_LOG(warning) << method << " reply did not containt continuation token";
        complete = false;
    }
    if (auto result = reply->getTokenReissueResult()) {
        authData.tokenStorage->processAuthAttemptStatus(*result);
    } else {
        PW_LOG(warning) << method << " reply did not containt continuation token reissue status";
        complete = false;
    }
    return complete;
}

std::string Client::getBackoffPolicy(const std::shared_ptr<messages::Reply>& reply)
{
    // The result is always a JSON object with a `backoff_policy` key. For example, the payload
    // `{"backoff_policy":{"a":1}}` yields `{"backoff_policy":{"a":1}}`, while an empty or non-JSON
    // payload yields `{"backoff_policy":"default"}`.
    nlohmann::json policy = {{"backoff_policy", "default"}};
    auto typed = reply->getPayload();
    if (typed && typed->payload) {
        std::string text = typed->payload->size() == 0 ? std::string("<empty payload>")
                                                       : std::string(typed->payload->begin(), typed->payload->size());
        try {
            auto parsed = parseJsonText(text);
            if (parsed.is_object()) {
                auto it = parsed.find("backoff_policy");
                // A `backoff_policy` that is not an object is ignored, and the default stays.
                if (it != parsed.end() && it->is_object()) {
                    policy["backoff_policy"] = *it;
                }
            }
        } catch (const nlohmann::json::parse_error&) {
            lumo::TLPlainLogLineHelper(lumo::TLLogLevel::warning)("Pellwire.Client", 0) << "Backoff policy object is not valid JSON";
        }
    }
    return policy.dump();
}

void Client::receivedClientUpdateImpl(std::shared_ptr<messages::ClientUpdate> update)
{
    // Only the about-to-expire type is acted on. Other types are dropped, after
    // `onMessageReceived` has already acknowledged them.
    if (update->getClientUpdateType() == TOKEN_ABOUT_TO_EXPIRE) {
        impl->notifyAboutImminentTokenExpiration();
    } else {
        PW_LOG(debug) << "Ignoring unknown client update " << update->getClientUpdateType();
    }
}

// ---- HTTP-style requests ----------------------------------------------------------------------

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast to `unsigned char` keeps `tolower` defined for bytes above 127. The comparison
        // folds case per byte, as the C locale does.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

lumo::cancellable_future<lumo::ITNHttpTransport::TransportResult, std::exception_ptr>
Client::sendRequestImpl(const std::shared_ptr<lumo::ITNHttpRequest>& request)
{
    // A null request and a stopped client are both rejected at once, with no message built.
    if (!request) {
        PW_LOG(error) << "Empty request passed to sendRequestImpl";
        return lumo::rejectedFuture<TransportResult>(std::logic_error("Empty request"));
    }
    if (stopped.load()) {
        PW_LOG(warning) << "Ignoring request: transport stopped";
        return lumo::rejectedFuture<TransportResult>(std::logic_error("Transport stopped"));
    }
    lumo::TUri uri(request->uri());
    // Taken out of the parsed URI, which is not used again but for the log line's path.
    std::string host = uri.host ? std::move(*uri.host) : std::string();
    std::string path = uri.path.value_or(std::string());

    lumo::optional<std::string> contentType;
    // The content type is found by a case-insensitive name match, and the first match wins.
    for (const auto& [name, value] : request->headers()) {
        if (equalsIgnoringCase(name, lumo::HTTP_CONTENT_TYPE)) {
            contentType = value;
            break;
        }
    }
    std::multimap<std::string, std::string> params;
    // Query parameters move out of the parsed URI into a multimap, so repeated names are all kept.
    for (auto& [name, value] : uri.query) {
        PW_LOG(trace) << "param: " << name << " - " << value;
        params.emplace(std::move(name), std::move(value));
    }
    auto observer = std::make_shared<Observer>(request);
    const auto timeout = request->timeout();
    std::string id;
    try {
        id = lumo::UidGenerator::getRequestId();
        auto message = std::make_shared<messages::UpstreamRequest>(request, authData.activeGrant, host, std::move(path),
                                                                   request->method(), std::move(params), request->headers(),
                                                                   std::move(contentType), id);
        sendMessageImpl(std::move(message), observer, timeout);
        PW_LOG(debug) << "sendHttpMessage " << id;
    } catch (const std::exception& exception) {
        PW_LOG(warning) << "Failed to send message: " << exception.what();
        // The observer fails and the id is cleared, so the cancel function below does nothing.
        observer->onFailed("Exception while sending message", Error::SEND_EXCEPTION);
        id.clear();
    }
    PW_LOG(debug) << "requestId=" << id << ", Host: " << host << ", path: " << uri.path;
    // The id moves into the cancel function, which the futures of the chain share.
    return observer->getFuture([weakSelf = weak_from_this(), id = std::move(id)]() {
        // Nothing was sent, so there is nothing to cancel.
        if (id.empty()) {
            return;
        }
        if (auto self = weakSelf.lock()) {
            // A request still waiting for a state that can send it is withdrawn here, before the
            // cancel returns: a replay already queued on the strand must not send it afterwards.
            if (!self->withdrawDeferredRequest(id)) {
                // The request is no longer deferred, so the cancel goes to the current state
                // through `cancelHttpMessageMethod`.
                self->cancelHttpMessageMethod(id);
            }
        }
    });
}

}  // namespace lumo::pellwire
