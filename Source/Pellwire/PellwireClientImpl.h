#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "Pellwire/Error.h"

namespace lumo {
class AbstractExecutor;
}

namespace lumo::pellwire {

class Client;
class INotificationCtxObserver;
struct TNNotificationCtx;

/// What the connection states use to act on the client: the transport's disconnect, the token,
/// the transport-connecting and retry timers, the observer notifications and the notification
/// context registry. Called on the client's strand, except where an operation says otherwise.
class ClientImpl : public lumo::TLLoggable, public lumo::noncopyable
{
public:
    ClientImpl(std::weak_ptr<lumo::AbstractExecutor> pool, Client& client);
    ~ClientImpl() override;

    void disconnect(const std::string& reason);
    void updateToken(const std::string& token);

    void startTransportConnectingTimer();
    void stopTransportConnectingTimer();
    /// Arms the retry timer for the client's retry timeout; it fires once, unless stopped or
    /// fired early by `toggleRetry`.
    void startRetryTimer();
    void stopRetryTimer();
    void setRetryTimeout(int64_t milliseconds);
    /// The public reconnect, on any thread: fires a pending retry at once. False when no retry was
    /// armed.
    bool toggleRetry();
    /// Bounds a state's wait for the socket to close (the forced-close time) on a timer of its own:
    /// a reconnect asked for does not cut it short, and the retry delay stays as it is. Its expiry
    /// reaches the current state as `closeWaitTimeout`; a stop, or a later start, ends an earlier
    /// wait, whose expiry is then dropped.
    void startCloseWaitTimer();
    void stopCloseWaitTimer();
    /// True when `arming` is the close wait started last and not stopped since; any thread.
    bool isCurrentCloseWait(uint64_t arming);

    void notifyAboutConnected();
    void notifyAboutDisconnect();
    void notifyAboutDisconnecting(const std::string& reason);
    void notifyAboutDisconnected(const std::string& reason);
    void notifyAboutError(const std::string& text, Error error, bool fatal);
    void notifyAboutTokenExpiration();
    void notifyAboutImminentTokenExpiration();

    void addNotificationCtx(const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer);
    bool updateNotificationCtx(const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer);
    bool deleteNotificationCtx(const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer);
    /// False when the put was not sent; its observer has then been told why.
    bool sendPutNotificationCtx(const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer);
    void sendPutNotificationCtxs();
    /// Puts again on the same connection. A put that the gateway did not take for a passing reason
    /// (no answer in time, 5xx, 429) is put again after the connection's back-off, doubling from its
    /// smallest reconnect delay up to its largest, and never sooner than a 429 or 503 asked; only
    /// the latest put of a context is answered for. A put taken, an update or delete of the
    /// context, and the end of the connection end its retries.
    void notePutSent(const std::string& ctxId, const std::string& messageId);
    bool isLatestPut(const std::string& ctxId, const std::string& messageId);
    void askedToBackOff(const std::string& ctxId, int64_t milliseconds);
    void putTaken(const std::string& ctxId);
    void putAgainLater(const std::string& ctxId);
    void forgetPut(const std::string& ctxId);
    /// Every context is put afresh (a new session) or not at all (the connection is gone); any
    /// thread.
    void forgetPuts();
    /// The contexts whose wait to be put again is over; the timer waits for the next one.
    std::vector<std::string> takeDuePuts();
    /// The put message's payload: compact JSON, keys in ascending order.
    static std::string putPayload(const TNNotificationCtx& context);

    /// The test settings that the session start sends; null when none were given.
    nlohmann::json tweaks;

    std::weak_ptr<lumo::AbstractExecutor> pool;

private:
    void onRetryTimerFired();
    /// Under `client.putAttempts`' lock.
    void armPutRetryTimer();

    Client& client;
    std::mutex lock;
    bool retryFired = true;
    /// Counts the starts and stops of the close wait; under `lock`.
    uint64_t closeWaitArming = 0;
};

}  // namespace lumo::pellwire
