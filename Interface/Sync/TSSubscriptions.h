#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Common/AbstractExecutor.h"
#include "Common/ErrorInfo.h"
#include "Common/Json.h"
#include "Common/Log.h"
#include "Common/Timer.h"
#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"
#include "Sync/ITSNotificationListener.h"
#include "Sync/ITSSubscriptions.h"
#include "Sync/Retrier.h"
#include "Sync/TSServiceProvider.h"

namespace lumo {

/// Calls into subscribed objects, gathered while the subscription manager's lock is held and
/// made in order once it is released; the objects it holds are let go only then too. So an
/// object may take its own locks, call back into the manager or end, from any thread, without
/// meeting the manager's lock. Not thread-safe: one per call of the manager.
class SubscriberCalls
{
public:
    SubscriberCalls() = default;
    SubscriberCalls(const SubscriberCalls&) = delete;
    SubscriberCalls& operator=(const SubscriberCalls&) = delete;
    /// Makes the calls not made yet.
    ~SubscriberCalls();

    /// Keeps `object` alive until the calls have been made.
    void hold(std::shared_ptr<TSSubscribable> object);
    /// Queues `call` for the object, when it is still alive.
    void add(const std::weak_ptr<TSSubscribable>& object, std::function<void(TSSubscribable&)> call);
    /// Makes the queued calls and lets the held objects go; an exception of one call is logged
    /// and the others go on. Called without the manager's lock.
    void run();

private:
    std::vector<std::pair<std::shared_ptr<TSSubscribable>, std::function<void(TSSubscribable&)>>> _calls;
    std::vector<std::shared_ptr<TSSubscribable>> _held;
};

/// One object's server-side subscription: an establish and a cancel context, each made when that
/// request is first sent. Guarded by the subscription manager's lock; what the object is told
/// goes into the given `SubscriberCalls`, to be told once that lock is released.
class Subscription
{
public:
    enum class Action : int
    {
        Establish = 0,
        Cancel = 1,
    };

    struct Context
    {
        std::int64_t correlationId = 0;  ///< 0 when no request is in transit
        bool inTransit = false;
        bool committed = false;
    };

    Subscription(std::weak_ptr<TSSubscribable> subscribable, std::string sid, std::string type);

    /// A fresh context {id, in transit}; an establish tells the object `Pending`.
    void inTransit(std::int64_t id, Action action, SubscriberCalls& calls);
    /// Marks the context committed; the object hears `Established` or `Unsubscribed`.
    void commit(Action action, SubscriberCalls& calls);
    /// The establish request is no longer in transit; the object's `retryCount` grows.
    void rollback(SubscriberCalls& calls);
    /// As `rollback`, but the object hears the error instead.
    void failed(const TErrorInfo& error, SubscriberCalls& calls);
    /// The request of `action` is no longer in transit; nothing is told.
    void release(Action action);
    /// Forgets the establish, committed, on its way or failed: its confirmation no longer
    /// matches, and the SID counts as never established until a new record takes this one's
    /// place. The service may still hold what it had asked for (`serviceMayHold`).
    void withdrawEstablish();

    bool isInTransit(Action action) const;
    bool isCommitted(Action action) const;
    /// 0 when the context does not exist.
    std::int64_t correlationId(Action action) const;

    std::array<std::shared_ptr<Context>, 2> contexts;
    std::weak_ptr<TSSubscribable> subscribable;
    std::string sid;
    std::string type;
    /// The "last_event_id" an establish asks to replay from; the object's own when empty, which
    /// the request then records here.
    std::optional<std::int32_t> replayFrom;
    /// The service may hold the SID's subscription through an establish whose outcome this record
    /// no longer follows: an earlier instance's, or one of its own that failed after the service
    /// may have acted on it. Only a cancel gives that back, so the record stays in the table
    /// until one is confirmed or another establish takes its place (and this mark).
    bool serviceMayHold = false;

private:
    const std::shared_ptr<Context>& context(Action action) const { return contexts[static_cast<int>(action)]; }
};

/// Keeps the server-side subscriptions of the open objects at the subscription service
/// ("/v4/Subscriptions" of `LUMOSubscriptionServiceAddr`, else of the data service's default
/// address), over the Pellwire client's HTTP transport.
///
/// Objects register through `subscribe` and leave through `unsubscribe`; one instance holds a
/// SID's subscription, the last that subscribed, and only that instance can give it back (a
/// stale one is ignored). An instance is established from the state it held when it subscribed:
/// until an establish of it is confirmed, every establish asks the service to replay the
/// changes after that state's event id. So an instance that takes over a SID whose subscription
/// is still established or on its way (its predecessor left within the batch delay), also while
/// the predecessor's batch is being sent, is established anew, as a fresh one is, and hears
/// Pending and then what becomes of its own establish: changes that came between its read and
/// its subscribe found no subscriber, or went to the instance leaving, and come again with the
/// replay. When no instance of a SID is left, a cancel gives back what the service may hold for
/// it: a record whose establish failed stays in the table, without an establish, while the
/// service may hold the SID's subscription through it (no reply, an unreadable one, no
/// confirmation within the window, an interrupted replay) or through an earlier instance's
/// establish that it replaced. Establish and cancel requests go out in batches of at most the
/// service's "max_batch_size", one batch in flight, the next one after the retrier's initial
/// delay; a failed batch (transport error, no response, unreadable reply, a send that cannot be
/// made) is released and retried with back-off. Each establish batch must be confirmed by
/// notifications ("subscription_established") within the service's "estimated_delivery_in_ms",
/// every notification carrying the batch's correlation id extending that window; unconfirmed
/// records are rolled back and sent again, counted in "retried_requests". The return of the
/// transport and the end of the subscriptions' time to live ("ttl_in_s") poke: the table is
/// cleared and every object is established again with its last event id. An object whose
/// subscription failed stays out of establish batches until it subscribes anew or the next
/// poke. When the retrier gives up (the service did not answer within its retry time), the
/// objects still waiting for their subscription hear an error, and the manager starts again
/// after a pause that doubles with each give-up in a row, up to a cap, for as long as the
/// transport is available and there is work. Object events go to the object named by
/// "document_sid", "list_sid", "map_sid" or "stream_sid".
///
/// The event id an instance holds, from which its establishes replay, is raised by each change
/// of a list, map or document it is told. So a change that comes while nobody is told (no
/// instance subscribed, between an unsubscribe and a subscribe) is noted by SID, and an
/// instance that subscribes holding less is gapped: the subscription the service still holds
/// for the SID (the cancel was not sent, or is on its way) may send newer changes before the
/// replay of the instance's own establish, which asks from what it holds. Those are not told,
/// lest the event id pass the change missed; they come again with that replay, which the
/// instance hears in order from its first change on. A replay cut short ("interrupted") gaps its
/// holder alike. Stream messages have no place in a history and are never held back.
///
/// Threads: objects call from any thread, notifications arrive on the notification worker
/// thread, timers and replies on pool threads. One recursive lock guards the maps, the service's
/// numbers and the retrier's planning. Objects are never told anything, nor let go, while it is
/// held (`SubscriberCalls`): they take their own locks when told, and may subscribe, unsubscribe
/// or end from any thread meanwhile. Requests are sent and replies handled outside it; a send
/// and shutdown exclude each other (`_sendMutex`, taken before the lock), so `shutdown` waits
/// for a send under way and nothing is sent once it has returned.
class TSSubscriptions : public ITSSubscriptions,
                        public ITSNotificationListener,
                        public Retrier,
                        public TLLoggable,
                        public std::enable_shared_from_this<TSSubscriptions>
{
public:
    static constexpr const char* SERVICE_ADDRESS_KEY = "LUMOSubscriptionServiceAddr";
    static constexpr const char* SUBSCRIPTIONS_PATH = "/v4/Subscriptions";

    /// Throws `std::runtime_error` when the pool is gone.
    TSSubscriptions(std::weak_ptr<AbstractExecutor> executor, std::shared_ptr<ITSServiceProvider> services,
                    std::shared_ptr<ITSJsonParser> jsonParser);
    ~TSSubscriptions() override;

    // ITSSubscriptions
    void subscribe(std::shared_ptr<TSSubscribable> subscribable) override;
    void unsubscribe(const std::string& sid, const TSSubscribable* instance) override;
    void poke(PokeReason reason) override;

    // ITSNotificationListener
    void onMessage(std::shared_ptr<ITSJsonObject> message, bool isSyncEvent) override;
    void onTransportAvailabilityChanged(bool available) override;
    /// Every object still waiting to be established hears `error`; each stays subscribed and is
    /// established once the transport is back.
    void onTransportFailed(const TErrorInfo& error) override;

    /// Cancels the confirmation timers, the time-to-live and restart timers and the retrier,
    /// after a send under way has gone out; nothing is sent once it has returned.
    void shutdown();

protected:
    // Retrier
    std::int64_t timestamp() override;
    void retrierSucceeded() override;
    void retrierFailed(TSharedError error, const std::string& message) override;
    void retrierAttempt() override;
    void retryOperation(std::chrono::milliseconds delay) override;
    void cancelRetrier() override;

private:
    using Batch = std::vector<std::shared_ptr<Subscription>>;
    using Action = Subscription::Action;

    /// The confirmation timer of one establish batch.
    struct PokeRequest
    {
        PokeRequest(std::weak_ptr<AbstractExecutor> executor);
        ~PokeRequest();
        std::weak_ptr<AbstractExecutor> executor;
        std::weak_ptr<Timer> timer;
        std::chrono::steady_clock::time_point lastMessageTime;
    };

    /// Starts a retrier operation unless shut down.
    void kick();
    Batch getSubscriptionsToAdd();
    Batch getSubscriptionsToRemove();
    void sendRequest(Action action, const Batch& batch);
    std::string requestBody(Action action, const Batch& batch, std::int64_t id);
    void handleOutcome(Action action, const TNHttpRequest::Result& result, const Batch& batch, std::int64_t id);
    void handleResponse(Action action, const std::shared_ptr<TNHttpResponse>& response, const Batch& batch,
                        std::int64_t id);
    /// Releases the batch's records for the next attempt and plans it. `reached`: the request may
    /// have reached the service, which may have acted on it.
    void handleError(Action action, const Batch& batch, std::int64_t id, bool reached);
    void schedulePokeRequest(std::int64_t id, std::chrono::milliseconds delay);
    void onPokeTimer(std::int64_t id);
    void onTtlTimer();
    /// After a give-up: tells the objects waiting for their subscription and arms the restart.
    void postTellTransportFailed();
    /// Tells each object that waits to be established and has not heard the failure yet.
    void tellTransportFailed();
    void onGaveUp(const std::string& message);
    /// Starts again when the transport is available and there is work.
    void onRestartTimer();
    /// Arms `timer` to run `handler` on this manager after `delay`, unless the wait is cancelled.
    void arm(const std::weak_ptr<Timer>& timer, std::chrono::milliseconds delay, void (TSSubscriptions::*handler)());
    void applySubscriptionEvent(const std::string& eventType, const std::shared_ptr<ITSJsonObject>& event,
                                std::int64_t key);
    /// `key`: the notification's correlation id, -1 for none (a change as it happens).
    void applyObjectEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event, bool isSyncEvent,
                          std::int64_t key);

    const std::weak_ptr<AbstractExecutor> _executor;
    std::recursive_mutex _mutex;
    const std::shared_ptr<ITSServiceProvider> _services;
    const std::shared_ptr<ITSJsonParser> _jsonParser;
    std::weak_ptr<Timer> _retryTimer;
    std::int64_t _estimatedDeliveryMs;
    std::int32_t _maxBatchSize = 100;
    std::int64_t _ttlSeconds = 0;
    std::weak_ptr<Timer> _ttlTimer;
    std::weak_ptr<Timer> _restartTimer;
    std::chrono::milliseconds _restartDelay;  ///< the pause after the next give-up
    struct Subscriber
    {
        std::weak_ptr<TSSubscribable> object;
        /// Only compared: tells a stale unsubscribe from the holder's, also once it is dying.
        const TSSubscribable* instance = nullptr;
        std::string type;  ///< read when it subscribed, so that batches need not lock the object
        /// The event id it held when it subscribed, until an establish of it is confirmed.
        std::optional<std::int32_t> replayFrom;
        /// A change newer than what it holds came here and was not told (`_dropped`): until one
        /// of its own establishes (from `replayFrom`, which is set) replays, no newer change
        /// is told, nor counts towards the event id it holds; they come again with that replay.
        bool gapped = false;
        /// The correlation ids of the establishes sent for it while gapped, the newest last.
        std::vector<std::int64_t> establishes;
    };
    std::unordered_map<std::string, Subscriber> _subscribers;
    /// By SID, the newest event id of a list, map or document that came and was not told: no
    /// instance was subscribed, or the subscribed one was gapped. Kept until an instance that
    /// subscribes holds it, or is told again from before it, or the service confirms the SID's
    /// cancel while nobody is subscribed.
    std::unordered_map<std::string, std::int32_t> _dropped;
    /// Notes an object event that came and was not told (`_dropped`). Locked.
    void noteDropped(const std::string& sid, const std::optional<std::int32_t>& eventId);
    /// `holder` is told in order again from what it holds. Locked.
    void closeGap(const std::string& sid, Subscriber& holder);
    /// An establish is wanted for the live, not failed subscriber: nothing committed or in transit.
    bool awaitsEstablish(const std::string& sid, const Subscriber& subscriber) const;
    /// `holder`, another instance than the record's, takes the record over: the record's
    /// establish no longer counts for it (`withdrawEstablish`), so that the next batch
    /// establishes it from the state it read, and the record stays so that a cancel still goes
    /// out should it leave first. Locked.
    void handOver(Subscription& record, const Subscriber& holder);
    /// The establish of `record`, a table record, has failed (already rolled back or failed):
    /// the record leaves the table, unless the service may hold the SID's subscription, through
    /// this establish (`reached`) or an earlier one; then it stays without an establish, so that
    /// the next batch establishes the holder, or a cancel goes out when none is left. Locked.
    void dropEstablish(const std::shared_ptr<Subscription>& record, bool reached);
    std::unordered_map<std::string, std::shared_ptr<Subscription>> _subscriptionTable;
    std::unordered_map<std::int64_t, std::shared_ptr<PokeRequest>> _pokeRequests;
    /// Subscribers whose subscription failed; left out of establish batches.
    std::unordered_set<std::string> _failed;
    bool _transportAvailable = false;
    /// Set while the transport has failed for good (until its next change of state), and the
    /// objects told so since: each object waiting then hears the failure once.
    std::optional<TErrorInfo> _transportFailure;
    std::set<std::string> _toldFailure;
    PokeReason _pokeReason = PokeReason::None;
    std::int64_t _lastCorrelationId = 0;
    bool _shutDown = false;
    /// Held across a send's last shut-down check and the transport call, and by `shutdown`.
    std::mutex _sendMutex;
    std::chrono::milliseconds _requestTimeout;
};

}  // namespace lumo
