#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

/// An HTTP-style request that waits in the queue for a state that can send it. Its timer bounds
/// the wait: when it runs out (on a pool thread) the observer hears `onCanceled()` and the replay
/// skips the event. A pending wait keeps the event alive.
class UpstreamRequest : public Event, public std::enable_shared_from_this<UpstreamRequest>, public lumo::TLLoggable
{
public:
    UpstreamRequest(std::shared_ptr<messages::UpstreamRequest> request,
                    std::shared_ptr<IUpstreamMessageResultObserver> observer,
                    std::chrono::milliseconds timeout,
                    const std::shared_ptr<lumo::AbstractExecutor>& pool);
    ~UpstreamRequest() override;

    void SendEvent(Client& client) override;
    void cancelTimer() override;
    /// Asked once, by the replay: answering false also claims the request, so that an expiry
    /// completing at the same moment no longer cancels it.
    bool isCanceled() override { return canceled.exchange(true); }
    void abandon() override;
    std::string name() const override { return "UpstreamRequest"; }

    /// Arms the waiting timer for `timeout` from now.
    void arm();
    void onTimeout(const boost::system::error_code& error);

    const std::shared_ptr<messages::UpstreamRequest> request;
    const std::shared_ptr<IUpstreamMessageResultObserver> observer;
    const std::chrono::milliseconds timeout;

private:
    std::weak_ptr<lumo::Timer> timer;
    std::atomic<bool> canceled{false};
    std::weak_ptr<lumo::AbstractExecutor> pool;
};

}  // namespace events
}  // namespace lumo::pellwire
