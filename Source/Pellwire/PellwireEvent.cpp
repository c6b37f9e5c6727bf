#include "Pellwire/PellwireEvent.h"

#include <boost/asio/error.hpp>

#include "Common/AbstractExecutor.h"
#include "Common/Timer.h"
#include "Pellwire/PellwireClient.h"
#include "Pellwire/PellwireLog.h"
#include "Pellwire/PellwireStates.h"
#include "Pellwire/INotificationCtxObserver.h"
#include "Pellwire/IResultObserver.h"
#include "Pellwire/UpdateTokenObserver.h"

namespace lumo::pellwire::events {

// Replayed, an application's call goes to the state directly: what it replaces in the queue was
// dealt with when the application made it (`Client::connectImpl` and the others).
void Connect::SendEvent(Client& client) { client.currentState()->connect(client); }
void Disconnect::SendEvent(Client& client) { client.currentState()->disconnect(client); }
void CloseReply::SendEvent(Client&) {}
void CloseRequestTimedOut::SendEvent(Client&) {}
void TransportConnected::SendEvent(Client& client) { client.onTransportConnectedImpl(); }
void Inited::SendEvent(Client& client) { client.currentState()->inited(client); }
void Updated::SendEvent(Client& client) { client.currentState()->updated(client); }
void NotificationContextOperationFailed::SendEvent(Client&) {}
void Stop::SendEvent(Client& client) { client.stopImpl(); }

void CloseRemotely::SendEvent(Client& client) { client.closeRemotelyImpl(status, payload); }

void AddNotificationContext::SendEvent(Client& client)
{
    client.currentState()->addNotificationCtx(client, context, observer);
}

void UpdateNotificationContext::SendEvent(Client& client)
{
    client.currentState()->updateNotificationCtx(client, context, observer);
}

void DeleteNotificationContext::SendEvent(Client& client)
{
    client.currentState()->deleteNotificationCtx(client, id, observer);
}

namespace {

void abandonContextOperation(const std::weak_ptr<INotificationCtxObserver>& observer)
{
    if (auto alive = observer.lock()) {
        alive->onFatalError(Client::STOPPED_TEXT, pellwire::Error::STOPPED);
    }
}

}  // namespace

void AddNotificationContext::abandon() { abandonContextOperation(observer); }
void UpdateNotificationContext::abandon() { abandonContextOperation(observer); }
void DeleteNotificationContext::abandon() { abandonContextOperation(observer); }

void UpdatePellwireToken::abandon()
{
    if (observer) {
        observer->onFailed(Client::STOPPED_TEXT, pellwire::Error::STOPPED);
    }
}

void Disconnected::SendEvent(Client& client)
{
    client.onTransportDisconnectedImpl(reason, TransportError::IncorrectState);
}

void UpdatePellwireToken::SendEvent(Client& client) { client.currentState()->updateToken(client, token, observer); }
void Error::SendEvent(Client& client) { client.onTransportErrorImpl(reason, error); }
void FatalError::SendEvent(Client& client) { client.onFatalErrorImpl(reason, error); }

UpstreamRequest::UpstreamRequest(std::shared_ptr<messages::UpstreamRequest> request,
                                 std::shared_ptr<IUpstreamMessageResultObserver> observer,
                                 std::chrono::milliseconds timeout,
                                 Clock::time_point deadline,
                                 const std::shared_ptr<lumo::AbstractExecutor>& pool)
    : lumo::TLLoggable("UpstreamRequest")
    , request(std::move(request))
    , observer(std::move(observer))
    , timeout(timeout)
    , deadline(deadline)
    , timer(pool->allocateTimer())
    , pool(pool)
{
}

UpstreamRequest::~UpstreamRequest()
{
    if (auto strongPool = pool.lock()) {
        strongPool->deallocateTimer(timer);
    }
}

void UpstreamRequest::SendEvent(Client& client)
{
    std::lock_guard<std::recursive_mutex> lock(serving);
    if (canceled.exchange(true)) {
        return;
    }
    client.currentState()->replayMessage(client, shared_from_this());
    // Known by its id until it has gone (or been deferred anew under an entry of its own): a
    // withdrawal meanwhile finds it and waits for this replay, so it returns once it has gone.
    client.forgetDeferredRequest(request->getId(), this);
}

void UpstreamRequest::abandon()
{
    cancelTimer();
    // Claimed like a replay, so that an expiry at the same moment does not report a second outcome.
    if (!canceled.exchange(true) && observer) {
        observer->onFailed(Client::STOPPED_TEXT, pellwire::Error::STOPPED);
    }
}

bool UpstreamRequest::withdraw()
{
    {
        std::unique_lock<std::recursive_mutex> lock(serving, std::try_to_lock);
        if (!lock.owns_lock()) {
            PW_LOG(debug) << "The withdrawal of '" << request->getId() << "' waits for its replay";
            lock.lock();
        }
        if (canceled.exchange(true)) {
            return false;
        }
    }
    cancelTimer();
    if (observer) {
        observer->onCanceled();
    }
    return true;
}

void UpstreamRequest::arm()
{
    if (auto strongTimer = timer.lock()) {
        strongTimer->expires_at(deadline);
        // The pending wait keeps the event alive until it completes.
        strongTimer->async_wait([self = shared_from_this()](const boost::system::error_code& error) { self->onTimeout(error); });
    }
}

void UpstreamRequest::cancelTimer()
{
    PW_LOG(trace) << "cancelTimer()";
    if (auto strongTimer = timer.lock()) {
        strongTimer->cancel();
    }
}

void UpstreamRequest::onTimeout(const boost::system::error_code& error)
{
    PW_LOG(trace) << "onTimeout()";
    if (error == boost::asio::error::operation_aborted) {
        PW_LOG(trace) << "onTimeout - operation_aborted";
        return;
    }
    if (lumo::Timer::clock::now() < deadline) {
        return;
    }
    // Only the first of the expiry, the replay, a withdrawal and `abandon` may act on the request.
    if (canceled.exchange(true)) {
        return;
    }
    if (observer) {
        PW_LOG(trace) << "onTimeout - onCanceled";
        observer->onCanceled();
    }
}

}  // namespace lumo::pellwire::events
