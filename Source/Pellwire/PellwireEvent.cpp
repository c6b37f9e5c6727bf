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

void Connect::SendEvent(Client& client) { client.connectImpl(); }
void Disconnect::SendEvent(Client& client) { client.disconnectImpl(); }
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

void UpdatePellwireToken::SendEvent(Client& client) { client.updateTokenImpl(token, observer); }
void Error::SendEvent(Client& client) { client.onTransportErrorImpl(reason, error); }
void FatalError::SendEvent(Client& client) { client.onFatalErrorImpl(reason, error); }

UpstreamRequest::UpstreamRequest(std::shared_ptr<messages::UpstreamRequest> request,
                                 std::shared_ptr<IUpstreamMessageResultObserver> observer,
                                 std::chrono::milliseconds timeout,
                                 const std::shared_ptr<lumo::AbstractExecutor>& pool)
    : lumo::TLLoggable("UpstreamRequest")
    , request(std::move(request))
    , observer(std::move(observer))
    , timeout(timeout)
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
    client.currentState()->sendMessage(client, request, observer, lumo::optional<std::chrono::milliseconds>(timeout));
}

void UpstreamRequest::abandon()
{
    cancelTimer();
    // Claimed like a replay, so that an expiry at the same moment does not report a second outcome.
    if (!isCanceled() && observer) {
        observer->onFailed(Client::STOPPED_TEXT, pellwire::Error::STOPPED);
    }
}

void UpstreamRequest::arm()
{
    if (auto strongTimer = timer.lock()) {
        strongTimer->expires_after(timeout);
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
    auto strongTimer = timer.lock();
    if (!strongTimer) {
        return;
    }
    if (lumo::Timer::clock::now() < strongTimer->expiry()) {
        return;
    }
    // Only the first of the expiry and the replay may act on the request.
    if (canceled.exchange(true)) {
        return;
    }
    if (observer) {
        PW_LOG(trace) << "onTimeout - onCanceled";
        observer->onCanceled();
    }
}

}  // namespace lumo::pellwire::events
