#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Log.h"
#include "Common/StateMachine.h"
#include "Common/TOptional.h"
#include "Common/Timings.h"
#include "Pellwire/Error.h"
#include "Pellwire/Protocol/Messages/Message.h"
#include "Pellwire/Protocol/Messages/Status.h"
#include "Pellwire/Websocket/ITransport.h"

namespace lumo {
class AbstractExecutor;
}

namespace lumo::pellwire {

class Client;
class IResultObserver;
class IUpstreamMessageResultObserver;
class INotificationCtxObserver;
class UpdateTokenObserver;
struct TNNotificationCtx;

namespace messages {
class UpstreamRequest;
}
namespace events {
class Event;
class UpdatePellwireToken;
class UpstreamRequest;
}

/// The ids under which the connection states are registered.
enum class PellwireStates : int
{
    Final = 0,
    Disconnected = 1,
    TransportConnecting = 2,
    Initialising = 3,
    Connected = 4,
    Updating = 5,
    Disconnecting = 6,
    TransportDisconnecting = 7,
    WaitOffloadSocketClosed = 8,
    Reconnecting = 9,
    UpdateRegistration = 10,
};

namespace states {
class Base;
}

/// The client's connection state machine: one object per state under its id, and the lock that
/// a whole transition (leave, switch, enter) holds.
class PellwireStateMachine : public lumo::TLLoggable
{
public:
    PellwireStateMachine();

    lumo::StateMachine<states::Base> machine;
    std::mutex changeLock;
};

namespace states {

using Headers = std::multimap<std::string, std::string>;

/// A connection state. Every operation of the client and every event of its transport is one
/// virtual operation here; a state overrides what it serves, and the defaults log an unexpected
/// event (or defer, or use the client's registries). All operations run on the client's strand,
/// except `sendMessage`, which an HTTP-style request runs on its caller's thread. States keep no
/// connection data, so a state may hand an operation to a fresh object of another state class.
class Base : public lumo::TLLoggable
{
public:
    Base(const std::string& className, std::weak_ptr<lumo::AbstractExecutor> pool);

    virtual bool isConnected() const { return false; }
    virtual bool isDisconnecting() const { return false; }

    virtual void stop(Client& client);
    virtual void connect(Client& client);
    virtual void disconnect(Client& client);
    virtual void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer);
    virtual void sendMessage(Client& client,
                             const std::shared_ptr<messages::UpstreamRequest>& request,
                             const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                             lumo::optional<std::chrono::milliseconds> timeout);
    /// A deferred request, replayed after a state change (on the strand). A state that cannot send
    /// it yet defers it again until the deadline of its first deferral; the states that send
    /// override this to serve it as `sendMessage` with the request's wait.
    virtual void replayMessage(Client& client, const std::shared_ptr<events::UpstreamRequest>& deferred);
    /// Withdraws the request when it still waits for a state that can send it, else cancels it
    /// among the requests already sent.
    virtual void cancelMessage(Client& client, const std::string& id);
    virtual void addNotificationCtx(Client& client,
                                    const std::shared_ptr<TNNotificationCtx>& context,
                                    const std::weak_ptr<INotificationCtxObserver>& observer);
    virtual void updateNotificationCtx(Client& client,
                                       const std::shared_ptr<TNNotificationCtx>& context,
                                       const std::weak_ptr<INotificationCtxObserver>& observer);
    virtual void deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer);
    virtual void sendErrorReply(Client& client, const std::string& id, uint32_t code, const std::string& status, const std::string& payload);
    virtual void sendSuccessReply(Client& client, const std::string& id, const std::string& payload);
    virtual void timeoutForMessageRequest(Client& client, const std::shared_ptr<IUpstreamMessageResultObserver>& observer);
    virtual void receivedSuccessMessageReply(Client& client,
                                             const Status& status,
                                             const Headers& headers,
                                             const TypedPayloadPtr& payload,
                                             const std::shared_ptr<IUpstreamMessageResultObserver>& observer);
    virtual void receivedErrorMessageReply(Client& client, const Status& status, const std::shared_ptr<IUpstreamMessageResultObserver>& observer);
    virtual void timeoutForPutNotificationCtxRequest(Client& client, const std::string& id);
    virtual void receivedSuccessPutNotificationCtxReply(Client& client, const std::string& id);
    virtual void receivedErrorPutNotificationCtxReply(Client& client, const Status& status, const std::string& id);
    /// The wait to put a context again on this connection is over. Only the states that put send
    /// it; elsewhere the next session puts every context anyway.
    virtual void putNotificationCtxAgain(Client& client, const std::string& id);
    /// True when a put refused with `code` may be taken later: 408, 429 and 5xx.
    static bool putMayPass(uint32_t code);
    virtual void timeoutForDeleteNotificationCtxRequest(Client& client, const std::string& id);
    virtual void receivedSuccessDeleteNotificationCtxReply(Client& client, const std::string& id);
    virtual void receivedErrorDeleteNotificationCtxReply(Client& client, const Status& status, const std::string& id);
    virtual void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload);
    virtual void receivedCloseReply(Client& client);
    virtual void transportConnected(Client& client);
    virtual void transportConnectingTimeout(Client& client);
    virtual void inited(Client& client);
    virtual void initTimeout(Client& client);
    virtual void updated(Client& client);
    virtual void updateTimeout(Client& client);
    /// The reply to a token update sent on the connection did not come in time. Where the client
    /// goes on to connect again with its token, the update waits for that session
    /// (`keepUpdatePending`); elsewhere its caller hears "Update timeout".
    virtual void updateUnanswered(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer);
    virtual void closeRequestTimeout(Client& client);
    virtual void disconnected(Client& client, const std::string& reason, TransportError error);
    virtual void error(Client& client, const std::string& reason, TransportError error);
    virtual void fatalError(Client& client, const std::string& reason, TransportError error);
    virtual void enter(Client& client, const std::shared_ptr<events::Event>& event);
    virtual void leave(Client& client, const std::shared_ptr<events::Event>& event);
    virtual std::string name() const = 0;
    virtual void retryTimeout(Client& client);
    /// The wait for the socket to close that this state bounds has run out (the forced-close time,
    /// `ClientImpl::startCloseWaitTimer`).
    virtual void closeWaitTimeout(Client& client);

    /// Leave, switch and enter under the machine's change lock; then replay the deferred events.
    static void changeState(Client& client, PellwireStates id, const std::shared_ptr<events::Event>& event);
    /// Appends an event to the client's deferred-event queue; once the client has stopped, the
    /// event is abandoned instead.
    static void saveEvent(Client& client, const std::shared_ptr<events::Event>& event);
    /// Takes the saved events that `match` selects out of the queue, in their order.
    static std::vector<std::shared_ptr<events::Event>> takeSaved(Client& client, const std::function<bool(const events::Event&)>& match);
    /// Takes the saved token updates out of the queue, in their order; only those carrying `token`
    /// when one is given.
    static std::vector<std::shared_ptr<events::UpdatePellwireToken>> takeSavedUpdates(Client& client, const std::string* token = nullptr);
    /// A token update that was sent lost its answer (its connection ended, or the reply did not
    /// come in time) while the client goes on to start a session with its token: it waits in the
    /// queue again, as one given while reconnecting does, and is answered by that session (sent
    /// again once it is up, or failed with the refusal of its start). When a newer update already
    /// waits there, this token is never presented again, and the update is answered as the newer
    /// one is. Once the client has stopped it fails as stopped.
    static void keepUpdatePending(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer);
    /// Takes the token updates still waiting for their reply out of the pending table and keeps
    /// each for the next session (`keepUpdatePending`): the connection they were sent on is gone
    /// and the client reconnects.
    static void keepSentUpdates(Client& client);
    /// Answers each update's caller with the failure; none of them will be sent.
    static void failUpdates(const std::vector<std::shared_ptr<events::UpdatePellwireToken>>& updates,
                            const std::string& text,
                            pellwire::Error code);
    /// The reconnect delay that a 429 or 503 reply's back-off text asks for.
    static int64_t backoffTimeout(const std::string& text, const lumo::Timings::Pellwire& timings);
    /// True when the service asked the client to come back later (429 or 503): it backs off.
    static bool asksToBackOff(TransportError error);
    /// What a failed session start or token update tells: "Too many requests" when the service
    /// asked to back off, else the failure's own text.
    static const std::string& failureText(const std::string& reason, TransportError error);

protected:
    /// Queues a request until the next state change, its wait ending at `deadline`. Runs on the
    /// caller's thread for a new request; false, with nothing queued, when another state has become
    /// current meanwhile (the caller hands the request to that state).
    bool deferMessage(Client& client,
                      const std::shared_ptr<messages::UpstreamRequest>& request,
                      const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                      std::chrono::milliseconds wait,
                      std::chrono::steady_clock::time_point deadline);
    /// `saveEvent` with the queue's lock held; false (nothing saved) once the client has stopped.
    static bool pushSavedLocked(Client& client, const std::shared_ptr<events::Event>& event);
    void unexpectedEvent(const std::string& operation);
    /// Stop the client and enter Final.
    void frameworkStop(Client& client);
    /// The observers' error code for a fatal transport error.
    static pellwire::Error fatalMapping(TransportError error);
    /// Tells the observers a fatal error, after which the client rests until the application acts.
    /// A token update waiting to be replayed would connect it again, so the updates that would
    /// meet the same refusal are failed with it: when the credentials were refused
    /// (`UNAUTHORIZED`), those carrying the refused token (older updates never wait here, since a
    /// newer token answers them when it is given, so an update given after the refused token was
    /// presented stays, and it is tried); after any other fatal refusal (the server cannot read
    /// what the client speaks), every one of them.
    static void reportFatal(Client& client, const std::string& reason, pellwire::Error error);
    /// The server's close could not be answered in this state (a session still starting or
    /// already closing sends no reply), and the server closes the socket only once its close is
    /// answered: the client ends the connection itself.
    static void endUnansweredClose(Client& client, const Status& status);
    /// Sends a tracked message: builds it, enters it in the pending table with its reply timer and
    /// hands it to the transport. An exception is logged (`errorText` and the diagnostic text, also
    /// put into `failureText`), the entry is taken out again and false is returned; the caller
    /// reports the failure.
    bool sendTracked(Client& client,
                     const std::function<std::shared_ptr<messages::Message>()>& build,
                     std::chrono::milliseconds timeout,
                     const std::shared_ptr<IResultObserver>& observer,
                     const std::string& operation,
                     const std::string& errorText,
                     std::string* failureText = nullptr);

    std::weak_ptr<lumo::AbstractExecutor> pool;
};

class Final : public Base
{
public:
    explicit Final(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("Final", std::move(pool)) {}
    std::string name() const override { return "Final state"; }

    void stop(Client& client) override;
    void connect(Client& client) override;
    void disconnect(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void sendMessage(Client& client,
                     const std::shared_ptr<messages::UpstreamRequest>& request,
                     const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                     lumo::optional<std::chrono::milliseconds> timeout) override;
    void replayMessage(Client& client, const std::shared_ptr<events::UpstreamRequest>& deferred) override;
    void cancelMessage(Client& client, const std::string& id) override;
    void addNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void updateNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void sendErrorReply(Client& client, const std::string& id, uint32_t code, const std::string& status, const std::string& payload) override;
    void sendSuccessReply(Client& client, const std::string& id, const std::string& payload) override;
    void timeoutForMessageRequest(Client& client, const std::shared_ptr<IUpstreamMessageResultObserver>& observer) override;
    void receivedSuccessMessageReply(Client& client, const Status& status, const Headers& headers, const TypedPayloadPtr& payload, const std::shared_ptr<IUpstreamMessageResultObserver>& observer) override;
    void receivedErrorMessageReply(Client& client, const Status& status, const std::shared_ptr<IUpstreamMessageResultObserver>& observer) override;
    void timeoutForPutNotificationCtxRequest(Client& client, const std::string& id) override;
    void receivedSuccessPutNotificationCtxReply(Client& client, const std::string& id) override;
    void receivedErrorPutNotificationCtxReply(Client& client, const Status& status, const std::string& id) override;
    void timeoutForDeleteNotificationCtxRequest(Client& client, const std::string& id) override;
    void receivedSuccessDeleteNotificationCtxReply(Client& client, const std::string& id) override;
    void receivedErrorDeleteNotificationCtxReply(Client& client, const Status& status, const std::string& id) override;
    void putNotificationCtxAgain(Client& client, const std::string& id) override;
    void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload) override;
    void receivedCloseReply(Client& client) override;
    void transportConnected(Client& client) override;
    void transportConnectingTimeout(Client& client) override;
    void inited(Client& client) override;
    void initTimeout(Client& client) override;
    void updated(Client& client) override;
    void updateTimeout(Client& client) override;
    void closeRequestTimeout(Client& client) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void fatalError(Client& client, const std::string& reason, TransportError error) override;
    void retryTimeout(Client& client) override;
};

class Disconnected : public Base
{
public:
    explicit Disconnected(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("Disconnected", std::move(pool)) {}
    std::string name() const override { return "Disconnected"; }

    void enter(Client& client, const std::shared_ptr<events::Event>& event) override;
    void connect(Client& client) override;
    void disconnect(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
};

class TransportConnecting : public Base
{
public:
    explicit TransportConnecting(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("TransportConnecting", std::move(pool)) {}
    std::string name() const override { return "Transport connecting"; }

    void enter(Client& client, const std::shared_ptr<events::Event>& event) override;
    void leave(Client& client, const std::shared_ptr<events::Event>& event) override;
    void disconnect(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void transportConnected(Client& client) override;
    void transportConnectingTimeout(Client& client) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void fatalError(Client& client, const std::string& reason, TransportError error) override;
};

class Initialising : public Base
{
public:
    explicit Initialising(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("Initialising", std::move(pool)) {}
    std::string name() const override { return "Initialising"; }

    void disconnect(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload) override;
    void transportConnected(Client& client) override;
    void inited(Client& client) override;
    void initTimeout(Client& client) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void fatalError(Client& client, const std::string& reason, TransportError error) override;
};

class Connected : public Base
{
public:
    explicit Connected(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("Connected", std::move(pool)) {}
    std::string name() const override { return "Connected"; }
    bool isConnected() const override { return true; }

    void enter(Client& client, const std::shared_ptr<events::Event>& event) override;
    void stop(Client& client) override;
    void disconnect(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void sendMessage(Client& client,
                     const std::shared_ptr<messages::UpstreamRequest>& request,
                     const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                     lumo::optional<std::chrono::milliseconds> timeout) override;
    void replayMessage(Client& client, const std::shared_ptr<events::UpstreamRequest>& deferred) override;
    void addNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void updateNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void sendErrorReply(Client& client, const std::string& id, uint32_t code, const std::string& status, const std::string& payload) override;
    void sendSuccessReply(Client& client, const std::string& id, const std::string& payload) override;
    void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void putNotificationCtxAgain(Client& client, const std::string& id) override;

private:
    void sendReply(Client& client, const std::string& id, const Status& status, const std::string& payload, const std::string& operation);
    /// Sends the put of a context whose registration has begun; back to Connected when it fails.
    void putOrEndRegistration(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer);
};

class Updating : public Base
{
public:
    explicit Updating(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("Updating", std::move(pool)) {}
    std::string name() const override { return "Updating"; }
    bool isConnected() const override { return true; }

    void enter(Client& client, const std::shared_ptr<events::Event>& event) override;
    void stop(Client& client) override;
    void disconnect(Client& client) override;
    void sendErrorReply(Client& client, const std::string& id, uint32_t code, const std::string& status, const std::string& payload) override;
    void sendSuccessReply(Client& client, const std::string& id, const std::string& payload) override;
    void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void addNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void updateNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void updated(Client& client) override;
    void updateTimeout(Client& client) override;
    void updateUnanswered(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void fatalError(Client& client, const std::string& reason, TransportError error) override;

private:
    /// The observer of the update in flight; taken from the entering event. Only the strand
    /// touches it.
    std::shared_ptr<UpdateTokenObserver> updateObserver;
};

class Disconnecting : public Base
{
public:
    explicit Disconnecting(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("Disconnecting", std::move(pool)) {}
    std::string name() const override { return "Disconnecting"; }
    bool isDisconnecting() const override { return true; }

    void enter(Client& client, const std::shared_ptr<events::Event>& event) override;
    void leave(Client& client, const std::shared_ptr<events::Event>& event) override;
    void connect(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void disconnect(Client& client) override;
    void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload) override;
    void receivedCloseReply(Client& client) override;
    void closeRequestTimeout(Client& client) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void fatalError(Client& client, const std::string& reason, TransportError error) override;
    void retryTimeout(Client& client) override;
};

class TransportDisconnecting : public Base
{
public:
    explicit TransportDisconnecting(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("TransportDisconnecting", std::move(pool)) {}
    std::string name() const override { return "TransportDisconnecting"; }
    bool isDisconnecting() const override { return true; }

    void enter(Client& client, const std::shared_ptr<events::Event>& event) override;
    void leave(Client& client, const std::shared_ptr<events::Event>& event) override;
    void connect(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void disconnect(Client& client) override;
    void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void fatalError(Client& client, const std::string& reason, TransportError error) override;
    void closeWaitTimeout(Client& client) override;
};

class WaitOffloadSocketClosed : public Base
{
public:
    explicit WaitOffloadSocketClosed(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("WaitOffloadSocketClosed", std::move(pool)) {}
    std::string name() const override { return "WaitOffloadSocketClosed"; }

    void enter(Client& client, const std::shared_ptr<events::Event>& event) override;
    void leave(Client& client, const std::shared_ptr<events::Event>& event) override;
    void connect(Client& client) override;
    void disconnect(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void updateUnanswered(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void closeWaitTimeout(Client& client) override;
};

class Reconnecting : public Base
{
public:
    explicit Reconnecting(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("Reconnecting", std::move(pool)) {}
    std::string name() const override { return "Retry connect"; }

    void enter(Client& client, const std::shared_ptr<events::Event>& event) override;
    void leave(Client& client, const std::shared_ptr<events::Event>& event) override;
    void connect(Client& client) override;
    void transportConnected(Client& client) override;
    void retryTimeout(Client& client) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void disconnect(Client& client) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void fatalError(Client& client, const std::string& reason, TransportError error) override;
};

class UpdateRegistration : public Base
{
public:
    explicit UpdateRegistration(std::weak_ptr<lumo::AbstractExecutor> pool) : Base("UpdateRegistration", std::move(pool)) {}
    std::string name() const override { return "Update registration"; }
    /// The session is up while a context is being put or deleted.
    bool isConnected() const override { return true; }

    void stop(Client& client) override;
    void disconnect(Client& client) override;
    void sendMessage(Client& client,
                     const std::shared_ptr<messages::UpstreamRequest>& request,
                     const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                     lumo::optional<std::chrono::milliseconds> timeout) override;
    void replayMessage(Client& client, const std::shared_ptr<events::UpstreamRequest>& deferred) override;
    void sendErrorReply(Client& client, const std::string& id, uint32_t code, const std::string& status, const std::string& payload) override;
    void sendSuccessReply(Client& client, const std::string& id, const std::string& payload) override;
    void closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload) override;
    void disconnected(Client& client, const std::string& reason, TransportError error) override;
    void updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer) override;
    void addNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void updateNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer) override;
    void timeoutForPutNotificationCtxRequest(Client& client, const std::string& id) override;
    void receivedSuccessPutNotificationCtxReply(Client& client, const std::string& id) override;
    void receivedErrorPutNotificationCtxReply(Client& client, const Status& status, const std::string& id) override;
    void timeoutForDeleteNotificationCtxRequest(Client& client, const std::string& id) override;
    void receivedSuccessDeleteNotificationCtxReply(Client& client, const std::string& id) override;
    void receivedErrorDeleteNotificationCtxReply(Client& client, const Status& status, const std::string& id) override;
    void error(Client& client, const std::string& reason, TransportError error) override;
    void putNotificationCtxAgain(Client& client, const std::string& id) override;
};

}  // namespace states
}  // namespace lumo::pellwire
