/*
 * ClientImpl carries out what the connection states ask of the client: it drives the client's
 * timers, fans events out to observers, keeps the notification-context registry and tracks re-puts
 * of contexts. Each timer is reached through a weak pointer held by the Client and is armed with a
 * handler that holds only a weak Client and ignores aborted waits, so a pending wait never keeps
 * the client alive. `lock` guards the retry and close-wait bookkeeping, while
 * `client.notificationContexts` and `client.putAttempts` carry their own mutexes. Registry entries
 * map a context id to a NotificationCtxTimerTask scheduled for the context's ttl, and put attempts
 * map a context id to the latest put message id and its back-off state.
 */
#include "Pellwire/PellwireClientImpl.h"

#include <optional>

#include <boost/asio/error.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "Common/Timer.h"
#include "Common/UidGenerator.h"
#include "Pellwire/NotificationCtxTimerTask.h"
#include "Pellwire/PellwireClient.h"
#include "Pellwire/PellwireLog.h"
#include "Pellwire/Protocol/LogMask.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"
#include "Pellwire/TNPellwireRequestTask.h"
#include "HttpTransport/ITNPayload.h"

namespace lumo::pellwire {

// Keeps a reference to `client`, so the Client must outlive this object; the pool is held weakly
// and locked at each use.
ClientImpl::ClientImpl(std::weak_ptr<lumo::AbstractExecutor> pool, Client& client)
    : lumo::TLLoggable("Pellwire.ClientImpl"), pool(std::move(pool)), client(client)
{
}

ClientImpl::~ClientImpl()
{
    PW_LOG(debug) << "destructed";
}

void ClientImpl::disconnect(const std::string& reason)
{
    PW_LOG(debug) << "disconnect: " << reason;
    // With no transport there is nothing to close, and the call is a no-op.
    if (auto transport = client.getTransport()) {
        transport->disconnect(reason);
    }
}

void ClientImpl::updateToken(const std::string& token)
{
    PW_LOG(debug) << "updateToken";
    // Only whether a token was given shows in the log; a non-empty token is replaced by the mask.
    PW_LOG(trace) << "token: " << (token.empty() ? std::string() : SECRET_MASK);
    client.recreateTransport();
    client.authData.token = token;
}

void ClientImpl::startTransportConnectingTimer()
{
    const auto timeout = client.timings.pellwire.transportConnectingTimeout;
    PW_LOG(debug) << "startTransportConnectingTimer timeout: " << std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    // If the timer has already gone, no wait is armed and no connecting timeout will ever be
    // reported.
    auto timer = client.transportConnectingTimer.lock();
    if (!timer) {
        return;
    }
    timer->expires_after(timeout);
    std::weak_ptr<Client> weakClient = client.weak_from_this();
    timer->async_wait([weakClient](const boost::system::error_code& error) {
        // A cancel from `stopTransportConnectingTimer`, or a re-arm through `expires_after`,
        // completes the earlier wait with this error, so a stopped or replaced wait reports
        // nothing.
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (auto strong = weakClient.lock()) {
            strong->onTransportConnectingTimeout();
        }
    });
}

void ClientImpl::stopTransportConnectingTimer()
{
    PW_LOG(debug) << "stopTransportConnectingTimer";
    if (auto timer = client.transportConnectingTimer.lock()) {
        timer->cancel();
    }
}

void ClientImpl::startRetryTimer()
{
    PW_LOG(debug) << "startRetryTimer " << client.retryTimeout;
    std::lock_guard<std::mutex> guard(lock);
    // Clearing the flag marks a retry as pending; `onRetryTimerFired`, `stopRetryTimer` and
    // `toggleRetry` each test or set it under `lock`, so `client.onRetryTimeout` runs at most once
    // per start.
    retryFired = false;
    if (auto timer = client.retryTimer.lock()) {
        timer->expires_after(std::chrono::milliseconds(client.retryTimeout));
        std::weak_ptr<Client> weakClient = client.weak_from_this();
        timer->async_wait([weakClient](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            if (auto strong = weakClient.lock()) {
                strong->impl->onRetryTimerFired();
            }
        });
    }
}

void ClientImpl::onRetryTimerFired()
{
    std::lock_guard<std::mutex> guard(lock);
    // A handler whose wait had already completed before a stop or `toggleRetry` cannot be aborted
    // by `cancel`; it finds the flag set here and does nothing.
    if (!retryFired) {
        retryFired = true;
        client.onRetryTimeout();
    }
}

void ClientImpl::stopRetryTimer()
{
    std::lock_guard<std::mutex> guard(lock);
    PW_LOG(debug) << "stopRetryTimer";
    // Setting the flag rather than clearing it makes a handler that is already queued skip its
    // retry, and makes a later `toggleRetry` return false.
    retryFired = true;
    if (auto timer = client.retryTimer.lock()) {
        timer->cancel();
    }
}

void ClientImpl::setRetryTimeout(int64_t milliseconds)
{
    PW_LOG(debug) << "setRetryTimeout: " << milliseconds;
    // This is not taken under `lock`; it only takes effect at the next `startRetryTimer`, which
    // reads the value when it arms the timer.
    client.retryTimeout = milliseconds;
}

bool ClientImpl::toggleRetry()
{
    std::lock_guard<std::mutex> guard(lock);
    PW_LOG(debug) << "toggleRetry";
    // The flag is already set when no retry was ever started, when it has fired, or when it was
    // stopped.
    if (retryFired) {
        return false;
    }
    retryFired = true;
    // If the timer has gone, the retry is still marked as fired and true is returned, but
    // `onRetryTimeout` is not called.
    if (auto timer = client.retryTimer.lock()) {
        timer->cancel();
        client.onRetryTimeout();
    }
    return true;
}

void ClientImpl::startCloseWaitTimer()
{
    const auto timeout = client.timings.pellwire.forcedCloseTimeout;
    PW_LOG(debug) << "startCloseWaitTimer " << timeout.count();
    std::lock_guard<std::mutex> guard(lock);
    // Each start takes a new number that its expiry carries. For example, start gives 1, stop
    // gives 2 and start gives 3; a late expiry that carries 1 then fails `isCurrentCloseWait(1)`
    // because the count is 3.
    const auto arming = ++closeWaitArming;
    if (auto timer = client.closeWaitTimer.lock()) {
        timer->expires_after(timeout);
        std::weak_ptr<Client> weakClient = client.weak_from_this();
        timer->async_wait([weakClient, arming](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            if (auto strong = weakClient.lock()) {
                strong->closeWaitTimeoutMethod(arming);
            }
        });
    }
}

void ClientImpl::stopCloseWaitTimer()
{
    PW_LOG(debug) << "stopCloseWaitTimer";
    std::lock_guard<std::mutex> guard(lock);
    // Bumping the count also voids an expiry that has already been queued, which `cancel` alone
    // could not stop.
    ++closeWaitArming;
    if (auto timer = client.closeWaitTimer.lock()) {
        timer->cancel();
    }
}

bool ClientImpl::isCurrentCloseWait(uint64_t arming)
{
    std::lock_guard<std::mutex> guard(lock);
    return arming == closeWaitArming;
}

namespace {

template <typename F>
void forEachObserver(Client& client, F&& call)
{
    // Callbacks run on a clone taken from the observer list rather than on the list itself;
    // observers that have expired are skipped.
    auto copy = lumo::locked_clone(client.observers);
    for (auto& weak : copy) {
        if (auto observer = weak.lock()) {
            call(*observer);
        }
    }
}

}  // namespace

void ClientImpl::notifyAboutConnected()
{
    PW_LOG(debug) << "notifyAboutConnected";
    forEachObserver(client, [](IObserver& observer) { observer.onConnected(); });
}

void ClientImpl::notifyAboutDisconnect()
{
    PW_LOG(debug) << "notifyAboutDisconnect";
    forEachObserver(client, [](IObserver& observer) { observer.onClientAskedDisconnect(); });
}

void ClientImpl::notifyAboutDisconnecting(const std::string& reason)
{
    PW_LOG(debug) << "notifyAboutDisconnecting: " << reason;
    forEachObserver(client, [&reason](IObserver& observer) { observer.onDisconnecting(reason); });
    // After the client observers, the observer of every registered context is told that it is
    // Unregistered; the registry itself is left intact for a later re-put.
    auto contexts = lumo::locked_clone(client.notificationContexts);
    for (auto& [id, task] : contexts) {
        if (auto observer = task->getObserver().lock()) {
            observer->onStateChanged(id, INotificationCtxObserver::Unregistered);
        }
    }
}

void ClientImpl::notifyAboutDisconnected(const std::string& reason)
{
    PW_LOG(debug) << "notifyAboutDisconnected: " << reason;
    forEachObserver(client, [&reason](IObserver& observer) { observer.onDisconnected(reason); });
}

void ClientImpl::notifyAboutError(const std::string& text, Error error, bool fatal)
{
    PW_LOG(debug) << "notifyAboutError: " << text << ", error: " << static_cast<int>(error);
    forEachObserver(client, [&](IObserver& observer) {
        if (fatal) {
            observer.onFatalError(text, error);
        } else {
            observer.onError(text, error);
        }
    });
}

void ClientImpl::notifyAboutTokenExpiration()
{
    PW_LOG(debug) << "notifyAboutTokenExpiration";
    forEachObserver(client, [](IObserver& observer) { observer.onTokenExpired(); });
}

void ClientImpl::notifyAboutImminentTokenExpiration()
{
    PW_LOG(debug) << "notifyAboutImminentTokenExpiration";
    forEachObserver(client, [](IObserver& observer) { observer.onTokenAboutToExpire(); });
}

// ---- notification contexts ------------------------------------------------------------------

void ClientImpl::addNotificationCtx(const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    PW_LOG(debug) << "addNotificationCtx";
    // Without a live pool nothing is stored or scheduled, although the observer below is still
    // told Registering.
    if (auto strongPool = pool.lock()) {
        auto task = std::make_shared<NotificationCtxTimerTask>(strongPool, client, context, observer);
        bool inserted = false;
        {
            std::lock_guard<std::mutex> guard(client.notificationContexts.mutex);
            // `emplace` does not overwrite, so for an id that is already registered the existing
            // task stays and the new task is neither stored nor scheduled.
            inserted = client.notificationContexts.value.emplace(context->id, task).second;
        }
        if (inserted) {
            // The ttl is converted to milliseconds by truncation; for example, 1500 microseconds
            // becomes 1 ms.
            task->scheduleAfter(std::chrono::duration_cast<std::chrono::milliseconds>(context->ttl));
        }
    }
    if (auto alive = observer.lock()) {
        alive->onStateChanged(context->id, INotificationCtxObserver::Registering);
    }
}

namespace {

std::string notAddedText(const std::string& id)
{
    return "Notification context '" + id + "' has not been added yet";
}

}  // namespace

bool ClientImpl::updateNotificationCtx(const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    PW_LOG(debug) << "updateNotificationCtx";
    bool known = false;
    std::shared_ptr<NotificationCtxTimerTask> replaced;
    {
        std::lock_guard<std::mutex> guard(client.notificationContexts.mutex);
        auto it = client.notificationContexts.value.find(context->id);
        if (it != client.notificationContexts.value.end()) {
            known = true;
            if (auto strongPool = pool.lock()) {
                if (auto registered = it->second->getCtx()) {
                    // The update takes over the productId of the context it replaces, so the
                    // productId the caller passes is overwritten whenever the old task still holds
                    // a context.
                    context->productId = registered->productId;
                }
                auto task = std::make_shared<NotificationCtxTimerTask>(strongPool, client, context, observer);
                task->scheduleAfter(std::chrono::duration_cast<std::chrono::milliseconds>(context->ttl));
                // The new, already scheduled task goes into the map, and the old one comes back so
                // it can be stopped outside the lock.
                replaced = std::exchange(it->second, task);
            }
        }
    }
    // For an unknown id the registry is untouched; the observer gets a fatal
    // NOTIFICATION_CTX_NOT_ADDED and false is returned.
    if (!known) {
        PW_LOG(warning) << notAddedText(context->id);
        if (auto alive = observer.lock()) {
            alive->onFatalError(notAddedText(context->id), Error::NOTIFICATION_CTX_NOT_ADDED);
        }
        return false;
    }
    if (replaced) {
        // Stopped so that an expiry already under way cannot delete the renewed context.
        replaced->stop();
    }
    // Its own put follows where the state puts: the latest context is what is put again.
    forgetPut(context->id);
    if (auto alive = observer.lock()) {
        alive->onStateChanged(context->id, INotificationCtxObserver::Registering);
    }
    return true;
}

bool ClientImpl::deleteNotificationCtx(const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    PW_LOG(debug) << "deleteNotificationCtx";
    std::shared_ptr<NotificationCtxTimerTask> task;
    {
        std::lock_guard<std::mutex> guard(client.notificationContexts.mutex);
        auto it = client.notificationContexts.value.find(id);
        if (it != client.notificationContexts.value.end()) {
            task = it->second;
            // The entry is removed under the lock; the task is stopped afterwards, outside it.
            client.notificationContexts.value.erase(it);
        }
    }
    if (!task) {
        PW_LOG(warning) << notAddedText(id);
        if (auto alive = observer.lock()) {
            alive->onFatalError(notAddedText(id), Error::NOTIFICATION_CTX_NOT_ADDED);
        }
        return false;
    }
    // Stopping the task ends its ttl wait, and `forgetPut` drops any pending re-put, so the
    // deleted context is not sent again.
    task->stop();
    forgetPut(id);
    if (auto alive = observer.lock()) {
        alive->onStateChanged(id, INotificationCtxObserver::Unregistered);
        alive->onDeleted(id);
    }
    return true;
}

std::string ClientImpl::putPayload(const TNNotificationCtx& context)
{
    // A JSON object built from an initializer list keeps its keys sorted, and `dump()` with no
    // indent gives compact text such as {"endpoint_platform":"--","message_types":[…],…}. The ttl
    // is the raw count of the context's ttl unit, cast to int32.
    nlohmann::json payload = {
        {"endpoint_platform", "--"},
        {"message_types", context.messageTypes},
        {"notification_protocol_version", context.protocolVersion},
        {"product_id", context.productId},
        {"token", context.token},
        {"ttl", static_cast<int32_t>(context.ttl.count())},
    };
    return payload.dump();
}

bool ClientImpl::sendPutNotificationCtx(const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    PW_LOG(debug) << "sendPutNotificationCtx";
    std::string registeredId;
    try {
        // An empty type list is refused before anything is sent: the observer gets a fatal error
        // and the current state gets a BadRequest error.
        if (context->messageTypes.empty()) {
            PW_LOG(warning) << "Message type list is empty";
            if (auto alive = observer.lock()) {
                alive->onFatalError("Message type list is empty", Error::NOTIFICATION_CTX_NO_MESSAGE_TYPES);
            }
            client.currentState()->error(client, "Message type list is empty", TransportError::BadRequest);
            return false;
        }
        auto transport = client.getTransport();
        if (!transport) {
            return false;
        }
        auto typed = std::make_shared<TypedPayload>();
        typed->type = "application/json";
        typed->payload = std::make_shared<lumo::TNPayloadHelper<std::string>>(putPayload(*context));
        auto message = std::make_shared<messages::PutNotificationContext>(context->id, typed, lumo::UidGenerator::get(36));
        // The reply timeout is registered before the message goes out, so the request is already
        // known when its answer arrives.
        if (!client.addUpstreamRequest(message, client.timings.pellwire.replyTimeout, nullptr)) {
            return false;
        }
        // This is set only after registration, so the catch below removes the request only when it
        // was actually registered.
        registeredId = message->getId();
        // The attempt is recorded before sending, so a fast reply already matches `isLatestPut`;
        // this also clears any pending re-put of the context.
        notePutSent(context->id, registeredId);
        PW_LOG(info) << "operator(), id = " << message->getId();
        transport->sendMessage(message->encode());
        return true;
    } catch (...) {
        const auto text = "Exception while sending put notification context message: " +
                          maskSecrets(boost::current_exception_diagnostic_information());
        PW_LOG(critical) << text;
        // Reported here once; its reply timer must not report it again.
        if (!registeredId.empty()) {
            // The request is withdrawn and its timer stopped, so that its timeout does not report
            // a second failure.
            if (auto task = client.removeUpstreamRequest(registeredId)) {
                task->stop();
            }
        }
        if (auto alive = observer.lock()) {
            alive->onFatalError(text, Error::SEND_EXCEPTION);
        }
        return false;
    }
}

void ClientImpl::sendPutNotificationCtxs()
{
    PW_LOG(debug) << "sendPutNotificationCtxs";
    // Clearing all attempts, and cancelling the timer, drops the back-off state of the previous
    // connection before every context is put again.
    forgetPuts();
    auto contexts = lumo::locked_clone(client.notificationContexts);
    for (auto& [id, task] : contexts) {
        auto context = task->getCtx();
        auto observer = task->getObserver();
        // A task without a context sends nothing, but its observer is still told Registering, as
        // is one whose send failed.
        if (context) {
            sendPutNotificationCtx(context, observer);
        }
        if (auto alive = observer.lock()) {
            alive->onStateChanged(id, INotificationCtxObserver::Registering);
        }
    }
}

void ClientImpl::notePutSent(const std::string& ctxId, const std::string& messageId)
{
    std::lock_guard<std::mutex> guard(client.putAttempts.mutex);
    // `operator[]` creates the entry on the first put. A new message id makes replies to earlier
    // puts fail `isLatestPut`, while `nextDelay` carries on across sends.
    auto& attempt = client.putAttempts.value[ctxId];
    attempt.messageId = messageId;
    attempt.due = false;
}

bool ClientImpl::isLatestPut(const std::string& ctxId, const std::string& messageId)
{
    std::lock_guard<std::mutex> guard(client.putAttempts.mutex);
    auto it = client.putAttempts.value.find(ctxId);
    // This is false both for a context whose attempts were forgotten or taken and for a reply to a
    // superseded put.
    return it != client.putAttempts.value.end() && it->second.messageId == messageId;
}

void ClientImpl::askedToBackOff(const std::string& ctxId, int64_t milliseconds)
{
    std::lock_guard<std::mutex> guard(client.putAttempts.mutex);
    auto it = client.putAttempts.value.find(ctxId);
    // Recorded only for a tracked context; the next `putAgainLater` applies it once.
    if (it != client.putAttempts.value.end()) {
        it->second.askedDelay = milliseconds;
    }
}

void ClientImpl::putTaken(const std::string& ctxId)
{
    forgetPut(ctxId);
}

void ClientImpl::forgetPut(const std::string& ctxId)
{
    std::lock_guard<std::mutex> guard(client.putAttempts.mutex);
    client.putAttempts.value.erase(ctxId);
    // A timer left armed for it finds nothing due and waits for the next one.
}

void ClientImpl::forgetPuts()
{
    std::lock_guard<std::mutex> guard(client.putAttempts.mutex);
    client.putAttempts.value.clear();
    if (auto timer = client.putRetryTimer.lock()) {
        timer->cancel();
    }
}

void ClientImpl::putAgainLater(const std::string& ctxId)
{
    const auto minimum = client.timings.pellwire.reconnectMinDelay.count();
    const auto maximum = client.timings.pellwire.reconnectMaxDelay.count();
    std::lock_guard<std::mutex> guard(client.putAttempts.mutex);
    auto it = client.putAttempts.value.find(ctxId);
    if (it == client.putAttempts.value.end()) {
        return;
    }
    auto& attempt = it->second;
    // The delay is the stored next delay, clamped to [minimum, maximum]; counts are used as
    // milliseconds. With min 1000 and max 30000 the waits run 1000, 2000, 4000, 8000, 16000, then
    // 30000 from then on.
    int64_t delay = attempt.nextDelay < minimum ? minimum : attempt.nextDelay;
    if (delay > maximum) {
        delay = maximum;
    }
    // Testing against half the maximum before doubling keeps `nextDelay` at or below the maximum:
    // 16000 > 15000 gives 30000 rather than 32000.
    attempt.nextDelay = delay > maximum / 2 ? maximum : delay * 2;
    // An asked delay lengthens only this wait, not the doubling. For example, an asked 5000 with a
    // delay of 1000 waits 5000, and the next delay is still 2000.
    if (attempt.askedDelay > delay) {
        delay = attempt.askedDelay;
    }
    attempt.askedDelay = 0;
    attempt.due = true;
    attempt.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    PW_LOG(warning) << "Notification context " << ctxId << " is put again in " << delay << " ms";
    // This is called with `putAttempts`' lock held, which `armPutRetryTimer` requires.
    armPutRetryTimer();
}

std::vector<std::string> ClientImpl::takeDuePuts()
{
    std::vector<std::string> due;
    std::lock_guard<std::mutex> guard(client.putAttempts.mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, attempt] : client.putAttempts.value) {
        if (attempt.due && attempt.at <= now) {
            // Clearing `due` hands each context out once per `putAgainLater`.
            attempt.due = false;
            due.push_back(id);
        }
    }
    // The timer is re-armed for the earliest attempt still waiting; if none is due, nothing is
    // armed.
    armPutRetryTimer();
    return due;
}

void ClientImpl::armPutRetryTimer()
{
    auto timer = client.putRetryTimer.lock();
    if (!timer) {
        return;
    }
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& entry : client.putAttempts.value) {
        const auto& attempt = entry.second;
        // Only attempts marked due take part; `at` is meaningless for the others.
        if (attempt.due && (!earliest || attempt.at < *earliest)) {
            earliest = attempt.at;
        }
    }
    // With nothing due, the timer is left as it is, and a wait that is still pending later finds
    // nothing to take.
    if (!earliest) {
        return;
    }
    // Replaces a wait for another time, whose handler then sees the abort.
    timer->expires_at(*earliest);
    timer->async_wait([weakClient = client.weak_from_this()](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (auto strong = weakClient.lock()) {
            strong->putRetryTimeoutMethod();
        }
    });
}

}  // namespace lumo::pellwire
