#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

#include "Common/Log.h"
#include "Pellwire/Protocol/Messages/Message.h"
#include "Pellwire/Protocol/Messages/Status.h"
#include "Pellwire/Websocket/ITransport.h"

namespace lumo {
class AbstractExecutor;
class Timer;
}  // namespace lumo

namespace lumo::pellwire {

class Client;
class IUpstreamMessageResultObserver;
class INotificationCtxObserver;
class UpdateTokenObserver;
struct TNNotificationCtx;

namespace messages {
class UpstreamRequest;
}

namespace events {

/// One operation or occurrence of the Pellwire client as an object: saved by a state that cannot
/// serve it yet and replayed after the next state change, and named as the cause of every change.
/// Made and replayed on the client's strand.
class Event
{
public:
    virtual ~Event() = default;

    /// Replays the event against the client (through the then-current state).
    virtual void SendEvent(Client& client) = 0;
    /// Stops the event's own timer; only a deferred upstream request has one.
    virtual void cancelTimer() {}
    /// True when the event must not be replayed any more.
    virtual bool isCanceled() { return false; }
    /// The event will never be replayed (the client has stopped): whoever waits on it hears so.
    /// Runs on the thread that stops the client, with no lock held.
    virtual void abandon() {}
    virtual std::string name() const = 0;
};

#define LUMO_PELLWIRE_PLAIN_EVENT(Class)                     \
    class Class : public Event                               \
    {                                                        \
    public:                                                  \
        void SendEvent(Client& client) override;             \
        std::string name() const override { return #Class; } \
    };

LUMO_PELLWIRE_PLAIN_EVENT(Connect)
LUMO_PELLWIRE_PLAIN_EVENT(Disconnect)
LUMO_PELLWIRE_PLAIN_EVENT(CloseReply)
LUMO_PELLWIRE_PLAIN_EVENT(CloseRequestTimedOut)
LUMO_PELLWIRE_PLAIN_EVENT(TransportConnected)
LUMO_PELLWIRE_PLAIN_EVENT(Inited)
LUMO_PELLWIRE_PLAIN_EVENT(Updated)
LUMO_PELLWIRE_PLAIN_EVENT(NotificationContextOperationFailed)
LUMO_PELLWIRE_PLAIN_EVENT(Stop)

#undef LUMO_PELLWIRE_PLAIN_EVENT

class CloseRemotely : public Event
{
public:
    CloseRemotely(Status status, TypedPayloadPtr payload) : status(std::move(status)), payload(std::move(payload)) {}
    void SendEvent(Client& client) override;
    std::string name() const override { return "CloseRemotely"; }

    const Status status;
    const TypedPayloadPtr payload;
};

class AddNotificationContext : public Event
{
public:
    AddNotificationContext(std::shared_ptr<TNNotificationCtx> context, std::weak_ptr<INotificationCtxObserver> observer)
        : context(std::move(context)), observer(std::move(observer))
    {
    }
    void SendEvent(Client& client) override;
    void abandon() override;
    std::string name() const override { return "AddNotificationContext"; }

    const std::shared_ptr<TNNotificationCtx> context;
    const std::weak_ptr<INotificationCtxObserver> observer;
};

class UpdateNotificationContext : public Event
{
public:
    UpdateNotificationContext(std::shared_ptr<TNNotificationCtx> context, std::weak_ptr<INotificationCtxObserver> observer)
        : context(std::move(context)), observer(std::move(observer))
    {
    }
    void SendEvent(Client& client) override;
    void abandon() override;
    std::string name() const override { return "UpdateNotificationContext"; }

    const std::shared_ptr<TNNotificationCtx> context;
    const std::weak_ptr<INotificationCtxObserver> observer;
};

class DeleteNotificationContext : public Event
{
public:
    DeleteNotificationContext(std::string id, std::weak_ptr<INotificationCtxObserver> observer)
        : id(std::move(id)), observer(std::move(observer))
    {
    }
    void SendEvent(Client& client) override;
    void abandon() override;
    std::string name() const override { return "DeleteNotificationContext"; }

    const std::string id;
    const std::weak_ptr<INotificationCtxObserver> observer;
};

class NotificationContextOperationCompleted : public Event
{
public:
    explicit NotificationContextOperationCompleted(std::string id) : id(std::move(id)) {}
    void SendEvent(Client&) override {}
    std::string name() const override { return "NotificationContextOperationCompleted"; }

    const std::string id;
};

class Disconnected : public Event
{
public:
    explicit Disconnected(std::string reason) : reason(std::move(reason)) {}
    /// A replayed disconnection carries no transport error: it passes 0.
    void SendEvent(Client& client) override;
    std::string name() const override { return "Disconnected"; }

    const std::string reason;
};

class UpdatePellwireToken : public Event
{
public:
    UpdatePellwireToken(std::string token, std::shared_ptr<UpdateTokenObserver> observer)
        : token(std::move(token)), observer(std::move(observer))
    {
    }
    void SendEvent(Client& client) override;
    void abandon() override;
    std::string name() const override { return "UpdatePellwireToken"; }

    const std::string token;
    const std::shared_ptr<UpdateTokenObserver> observer;
};

class Error : public Event
{
public:
    Error(std::string reason, TransportError error) : reason(std::move(reason)), error(error) {}
    void SendEvent(Client& client) override;
    std::string name() const override { return "Error"; }

    const std::string reason;
    const TransportError error;
};

class FatalError : public Event
{
public:
    FatalError(std::string reason, TransportError error) : reason(std::move(reason)), error(error) {}
    void SendEvent(Client& client) override;
    std::string name() const override { return "FatalError"; }

    const std::string reason;
    const TransportError error;
};

/// An HTTP-style request that waits in the queue for a state that can send it. Its wait is bounded
/// once, when the request is first deferred: a state that still cannot send it at a replay defers it
/// again until the same deadline, so that however often the state changes, the caller hears within
/// its wait. When the wait runs out (on a pool thread) the observer hears `onCanceled()` and the
/// replay skips the event. A pending wait keeps the event alive.
///
/// Exactly one of the replay, the expiry, a withdrawal (the caller cancelled) and `abandon` claims
/// the request; only the claimer acts on it. A replay claims and sends under the event's lock, so
/// that a withdrawal either keeps the request from going out or returns only once it has gone.
/// Under that lock a replay may answer its request only with a failure; a success always comes
/// later, as an event of its own. A canceller may hold its own lock while it withdraws (an
/// activity holds its lock, and handles a success under it), so this must stay so.
class UpstreamRequest : public Event, public std::enable_shared_from_this<UpstreamRequest>, public lumo::TLLoggable
{
public:
    using Clock = std::chrono::steady_clock;

    UpstreamRequest(std::shared_ptr<messages::UpstreamRequest> request,
                    std::shared_ptr<IUpstreamMessageResultObserver> observer,
                    std::chrono::milliseconds timeout,
                    Clock::time_point deadline,
                    const std::shared_ptr<lumo::AbstractExecutor>& pool);
    ~UpstreamRequest() override;

    /// Claims the request and hands it to the current state (`Base::replayMessage`).
    void SendEvent(Client& client) override;
    void cancelTimer() override;
    /// True once the request has been claimed; the replay claims it itself, under the event's lock.
    bool isCanceled() override { return canceled.load(); }
    void abandon() override;
    std::string name() const override { return "UpstreamRequest"; }

    /// Arms the waiting timer for the deadline.
    void arm();
    void onTimeout(const boost::system::error_code& error);
    /// The caller cancelled: claims the request unless a replay, its expiry or `abandon` has, and
    /// then answers it as cancelled. A replay in progress is waited for. True when this call
    /// answered the request.
    bool withdraw();

    const std::shared_ptr<messages::UpstreamRequest> request;
    const std::shared_ptr<IUpstreamMessageResultObserver> observer;
    /// The wait a state that sends the request gives its reply.
    const std::chrono::milliseconds timeout;
    /// The end of the wait for a state that can send it, fixed when the request was first deferred.
    const Clock::time_point deadline;

private:
    std::weak_ptr<lumo::Timer> timer;
    std::atomic<bool> canceled{false};
    /// Held by a replay while it claims and serves the request, and by `withdraw`.
    std::recursive_mutex serving;
    std::weak_ptr<lumo::AbstractExecutor> pool;
};

}  // namespace events
}  // namespace lumo::pellwire
