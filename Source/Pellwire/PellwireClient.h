#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/ActiveObject.h"
#include "Common/Locked.h"
#include "Common/Log.h"
#include "Common/TOptional.h"
#include "Common/Timings.h"
#include "Pellwire/AuthData.h"
#include "Pellwire/IClient.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Pellwire/Protocol/Messages/Status.h"
#include "Pellwire/Protocol/TypedPayload.h"
#include "Pellwire/Websocket/ITransport.h"
#include "Pellwire/PellwireStates.h"

namespace lumo {
class AbstractExecutor;
class ITDConfigurationProvider;
class Timer;
}  // namespace lumo

namespace lumo::pellwire {

class ClientImpl;
class IModuleProxy;
class NotificationCtxTimerTask;
class TNPellwireRequestTask;
class UpdateTokenObserver;
struct TNNotificationCtx;

namespace events {
class Event;
class UpstreamRequest;
}
namespace messages {
class Message;
class Reply;
class ClientUpdate;
class UpstreamRequest;
}  // namespace messages

/// The realtime connection: the connection state machine over one transport, the pending
/// requests and notification contexts, and the connection observers.
///
/// Threads: the public operations only post onto the client's strand, where a dispatcher hands
/// each to the current state; `sendRequestImpl`, `stop` and `reconnect` run on the caller's
/// thread. Received frames are parsed and dispatched on the transport's thread; everything that
/// touches the state machine is posted. Timers fire on pool threads and only post. The fields
/// below are the connection data that the states and `ClientImpl` work on; each field that more
/// than the strand touches has its own lock.
class Client : public IClient,
               public ITransportObserver,
               public lumo::ActiveObject<Client>,
               public lumo::TLLoggable,
               public std::enable_shared_from_this<Client>
{
public:
    using ObserverSet = std::set<std::weak_ptr<IObserver>, std::owner_less<std::weak_ptr<IObserver>>>;

    Client(const std::shared_ptr<lumo::AbstractExecutor>& pool,
           std::shared_ptr<IModuleProxy> moduleProxy,
           lumo::AuthData authData,
           std::shared_ptr<lumo::ITDConfigurationProvider> configurationProvider,
           lumo::ClientMetadata clientMetadata,
           const lumo::Timings& timings = lumo::Timings{});
    ~Client() override;

    // lumo::ITNHttpTransport
    lumo::cancellable_future<lumo::TOperationResult<std::shared_ptr<lumo::ITNHttpResponse>, lumo::TSharedError>, std::exception_ptr>
    sendRequestImpl(const std::shared_ptr<lumo::ITNHttpRequest>& request) override;
    bool withdrawRequest(const std::shared_ptr<lumo::ITNHttpRequest>& request) override;

    // IClient
    void addObserver(const std::weak_ptr<IObserver>& observer) override;
    void removeObserver(const std::weak_ptr<IObserver>& observer) override;
    std::string addNotificationCtx(const std::vector<std::string>& messageTypes,
                                   const std::string& productId,
                                   std::chrono::seconds ttl,
                                   const std::string& protocolVersion,
                                   const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void updateNotificationCtx(const std::string& id,
                               const std::vector<std::string>& messageTypes,
                               std::chrono::seconds ttl,
                               const std::string& protocolVersion,
                               const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void deleteNotificationCtx(const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void connect() override;
    void disconnect() override;
    lumo::future<lumo::TOperationResult<void, lumo::TSharedError>, std::exception_ptr> updateToken(const std::string& token) override;
    void stop() override;
    /// Fires a pending retry at once. When none is armed yet, asks again on the strand, so that a
    /// reconnect made while Reconnecting begins still leads to an attempt now.
    void reconnect() override;

    /// What every operation that `stop()` ends hears.
    static const std::string& STOPPED_TEXT;
    /// What a token update that got no reply in time fails with.
    static const std::string& UPDATE_TIMEOUT_TEXT;
    /// Why a token was refused, at creation (`std::invalid_argument`) or by `updateToken`.
    static const std::string& TOKEN_REFUSED_TEXT;
    /// What a token update that a newer one replaced before it was sent fails with when the newer
    /// one has no answer to share (it is answered as the newer one otherwise).
    static const std::string& REPLACED_TEXT;
    /// What a request or token update fails with when the connection went down before its answer,
    /// or, for an update, when the application disconnected before it was sent.
    static const std::string& DISCONNECTED_TEXT;

    // ITransportObserver
    void onTransportConnected() override;
    void onTransportDisconnected(const std::string& reason, TransportError error) override;
    void onTransportError(const std::string& reason, TransportError error) override;
    void onMessageReceived(const std::shared_ptr<std::vector<char>>& frame) override;

    /// The id of the current connection state.
    PellwireStates currentStateId() const;
    std::shared_ptr<states::Base> currentState() const;

    // Strand dispatchers: each hands its call to the current state. The application's connect,
    // disconnect and token update stand over what it asked before and still waits in the queue:
    // a connect drops a waiting disconnect; a disconnect drops a waiting connect and answers the
    // token updates not sent yet (their newest token is kept for the next connect); a token update
    // takes the older updates not sent yet out of the queue, never to be sent, and they are answered
    // as it is. The same events replayed from the queue go to the state directly.
    void closeRemotelyImpl(Status status, TypedPayloadPtr payload);
    void disconnectImpl();
    void connectImpl();
    void updateTokenImpl(std::string token, std::shared_ptr<UpdateTokenObserver> observer);
    void sendMessageImpl(std::shared_ptr<messages::UpstreamRequest> message,
                         std::shared_ptr<IUpstreamMessageResultObserver> observer,
                         lumo::optional<std::chrono::milliseconds> timeout);
    void cancelHttpMessageImpl(std::string id);
    void stopImpl();
    void addNotificationCtxImpl(std::shared_ptr<TNNotificationCtx> context, std::weak_ptr<INotificationCtxObserver> observer);
    void updateNotificationCtxImpl(std::shared_ptr<TNNotificationCtx> context, std::weak_ptr<INotificationCtxObserver> observer);
    void deleteNotificationCtxImpl(std::string id, std::weak_ptr<INotificationCtxObserver> observer);
    void onTransportConnectedImpl();
    void onTransportDisconnectedImpl(std::string reason, TransportError error);
    void onTransportErrorImpl(std::string reason, TransportError error);
    void onFatalErrorImpl(std::string reason, TransportError error);
    void retryTimeoutImpl();
    /// The close wait of the state that armed it as `arming` ran out; dropped when another wait
    /// has been started or stopped since (`ClientImpl::startCloseWaitTimer`).
    void closeWaitTimeoutImpl(uint64_t arming);
    void transportConnectingTimeoutImpl();
    void addObserverImpl(std::weak_ptr<IObserver> observer);
    void removeObserverImpl(std::weak_ptr<IObserver> observer);
    void sendErrorReplyImpl(std::string id, unsigned int code, std::string status, std::string payload);
    void sendSuccessReplyImpl(std::string id, std::string payload);
    void receivedReplyImpl(std::shared_ptr<messages::Reply> reply);
    /// Completes a reply to a pending HTTP-style request on the calling (session) thread and
    /// answers true; any other reply is left to the strand. Such a reply's outcome depends on the
    /// reply alone, and the pending table hands each request to exactly one of reply, time-out,
    /// cancel and stop, so skipping the hop through the strand changes no outcome.
    bool receivedMessageReply(const std::shared_ptr<messages::Reply>& reply);
    /// Reports the outcome of the request `reply` answers, once `task` is out of the table.
    void completeReply(const std::shared_ptr<messages::Reply>& reply, TNPellwireRequestTask& task);
    void requestTimeoutImpl(std::shared_ptr<messages::Message> message);
    void receivedClientUpdateImpl(std::shared_ptr<messages::ClientUpdate> update);
    void reconnectImpl();
    /// The put-again timer fired: the contexts whose wait is over are handed to the current state.
    void putRetryTimeoutImpl();

    /// Posts `retryTimeoutImpl` (the retry timer fired, or a reconnect was asked for).
    void onRetryTimeout();
    /// Posts `transportConnectingTimeoutImpl`.
    void onTransportConnectingTimeout();

    /// Makes the transport when there is none (from the module proxy when one is set).
    void recreateTransport();
    std::shared_ptr<ITransport> getTransport() const;
    void resetTransport();

    /// Enters a request in the pending table and watches its deadline; false, with the observer
    /// failed, when the client has stopped or the pool is gone.
    bool addUpstreamRequest(const std::shared_ptr<messages::Message>& message,
                            std::chrono::milliseconds timeout,
                            const std::shared_ptr<IResultObserver>& observer);
    std::shared_ptr<TNPellwireRequestTask> removeUpstreamRequest(const std::string& id);
    /// Fails every pending request with `error` (DISCONNECTED or STOPPED).
    void stopUpstreamRequests(Error error);
    /// Enters a request deferred until a state can send it under its id, so that a cancel finds it.
    void rememberDeferredRequest(const std::shared_ptr<events::UpstreamRequest>& event);
    /// Takes the entry of `id` out when it is still `event`'s.
    void forgetDeferredRequest(const std::string& id, const events::UpstreamRequest* event);
    /// Withdraws the request `id` when it still waits for a state that can send it: it is answered
    /// as cancelled and never sent. A replay that is sending it is waited for, and one that defers
    /// it again is followed. On any thread; false when no deferred request was withdrawn.
    bool withdrawDeferredRequest(const std::string& id);
    std::shared_ptr<NotificationCtxTimerTask> getNotificationContext(const std::string& id);
    /// Arms the reply timer for `deadline` unless it waits for an earlier one already.
    void armReplyTimer(std::chrono::steady_clock::time_point deadline);
    /// The reply timer fired (pool thread): hands each overdue request's time-out to the strand
    /// and waits for the next deadline.
    void onReplyTimer();

    std::string getBackoffPolicy(const std::shared_ptr<messages::Reply>& reply);
    bool handleContinuationTokenReply(const std::shared_ptr<messages::Message>& request, const std::shared_ptr<messages::Reply>& reply);
    void handleReply(const std::shared_ptr<messages::Message>& request,
                     const std::shared_ptr<messages::Reply>& reply,
                     const std::shared_ptr<IResultObserver>& observer,
                     TransportError error,
                     const std::string& text,
                     bool isError,
                     bool isFatal);

    // Connection data (see the class comment).
    std::weak_ptr<lumo::AbstractExecutor> executor;
    std::unique_ptr<ClientImpl> impl;
    std::shared_ptr<IModuleProxy> moduleProxy;
    lumo::Locked<ObserverSet> observers;
    lumo::AuthData authData;
    lumo::ClientMetadata clientMetadata;
    lumo::Locked<std::deque<std::shared_ptr<events::Event>>> savedEvents;
    std::unique_ptr<PellwireStateMachine> stateMachine;
    std::weak_ptr<lumo::Timer> retryTimer;
    std::weak_ptr<lumo::Timer> transportConnectingTimer;
    /// Bounds the wait of a state for the socket to close (`ClientImpl::startCloseWaitTimer`).
    std::weak_ptr<lumo::Timer> closeWaitTimer;
    /// One timer for the deadlines of all pending requests, armed for the earliest of them; a
    /// reply only takes its request out of the table and leaves the timer alone.
    std::weak_ptr<lumo::Timer> replyTimer;
    struct ReplyWait
    {
        bool armed = false;
        std::chrono::steady_clock::time_point until;
    };
    lumo::Locked<ReplyWait> replyWait;
    int64_t retryTimeout = 0;
    std::shared_ptr<lumo::ITDConfigurationProvider> configurationProvider;
    lumo::Locked<std::map<std::string, std::shared_ptr<NotificationCtxTimerTask>>> notificationContexts;
    /// The puts of notification contexts on this connection, by context id: the message id of the
    /// latest put (only its answer counts) and, when the gateway has not taken it, the back-off of
    /// putting it again on the same connection. Emptied when the connection goes.
    struct PutAttempt
    {
        std::string messageId;
        int64_t nextDelay = 0;  ///< 0: the back-off starts again from its smallest delay
        int64_t askedDelay = 0;  ///< the least wait the gateway asked for with its last refusal
        bool due = false;       ///< waits to be put again at `at`
        std::chrono::steady_clock::time_point at;
    };
    lumo::Locked<std::map<std::string, PutAttempt>> putAttempts;
    /// Armed for the earliest context that waits to be put again.
    std::weak_ptr<lumo::Timer> putRetryTimer;
    std::atomic<bool> stopped{false};
    lumo::Locked<std::map<std::string, std::shared_ptr<TNPellwireRequestTask>>> upstreamRequests;
    /// The requests waiting in `savedEvents` (or being replayed) by id. Entries of requests that
    /// have been claimed since are swept out as new ones come.
    lumo::Locked<std::map<std::string, std::weak_ptr<events::UpstreamRequest>>> deferredRequests;
    const lumo::Timings timings;
    /// Token updates not known to be completed; `stop()` completes what is left.
    lumo::Locked<std::vector<std::weak_ptr<UpdateTokenObserver>>> tokenUpdates;

private:
    template <typename... Args>
    using Method = ActiveMethod<void (Client::*)(Args...)>;

    /// Written on the strand, read also on callers' threads (`sendRequestImpl`, `stop`).
    lumo::Locked<std::shared_ptr<ITransport>> transport;

public:
    // One active method per strand operation; posting drops the call's future.
    Method<Status, TypedPayloadPtr> closeRemotelyMethod{this, &Client::closeRemotelyImpl};
    Method<> disconnectMethod{this, &Client::disconnectImpl};
    Method<> connectMethod{this, &Client::connectImpl};
    Method<std::string, std::shared_ptr<UpdateTokenObserver>> updateTokenMethod{this, &Client::updateTokenImpl};
    Method<std::shared_ptr<messages::UpstreamRequest>, std::shared_ptr<IUpstreamMessageResultObserver>, lumo::optional<std::chrono::milliseconds>>
        sendMessageMethod{this, &Client::sendMessageImpl};
    Method<std::string> cancelHttpMessageMethod{this, &Client::cancelHttpMessageImpl};
    Method<> stopMethod{this, &Client::stopImpl};
    Method<std::shared_ptr<TNNotificationCtx>, std::weak_ptr<INotificationCtxObserver>> addNotificationCtxMethod{this, &Client::addNotificationCtxImpl};
    Method<std::shared_ptr<TNNotificationCtx>, std::weak_ptr<INotificationCtxObserver>> updateNotificationCtxMethod{this, &Client::updateNotificationCtxImpl};
    Method<std::string, std::weak_ptr<INotificationCtxObserver>> deleteNotificationCtxMethod{this, &Client::deleteNotificationCtxImpl};
    Method<> onTransportConnectedMethod{this, &Client::onTransportConnectedImpl};
    Method<std::string, TransportError> onTransportDisconnectedMethod{this, &Client::onTransportDisconnectedImpl};
    Method<std::string, TransportError> onTransportErrorMethod{this, &Client::onTransportErrorImpl};
    Method<std::string, TransportError> onFatalErrorMethod{this, &Client::onFatalErrorImpl};
    Method<> retryTimeoutMethod{this, &Client::retryTimeoutImpl};
    Method<> transportConnectingTimeoutMethod{this, &Client::transportConnectingTimeoutImpl};
    Method<std::weak_ptr<IObserver>> addObserverMethod{this, &Client::addObserverImpl};
    Method<std::weak_ptr<IObserver>> removeObserverMethod{this, &Client::removeObserverImpl};
    Method<std::string, unsigned int, std::string, std::string> sendErrorReplyMethod{this, &Client::sendErrorReplyImpl};
    Method<std::string, std::string> sendSuccessReplyMethod{this, &Client::sendSuccessReplyImpl};
    Method<std::shared_ptr<messages::Reply>> receivedReplyMethod{this, &Client::receivedReplyImpl};
    Method<std::shared_ptr<messages::Message>> requestTimeoutMethod{this, &Client::requestTimeoutImpl};
    Method<std::shared_ptr<messages::ClientUpdate>> receivedClientUpdateMethod{this, &Client::receivedClientUpdateImpl};
    Method<> reconnectMethod{this, &Client::reconnectImpl};
    Method<> putRetryTimeoutMethod{this, &Client::putRetryTimeoutImpl};
    Method<uint64_t> closeWaitTimeoutMethod{this, &Client::closeWaitTimeoutImpl};
};

}  // namespace lumo::pellwire
