/*
 * Keeps the service's subscriptions in step with the objects that want change notifications, keyed
 * by SID. subscribe and unsubscribe edit a map of subscribers, and kick starts the retryable
 * operation. Its attempts compare that map with a table of records sent to the service, post one
 * establish or cancel batch under a strictly increasing correlation id, and arm a confirmation
 * timer for each accepted establish. Events from onMessage commit, roll back or drop records by
 * correlation id, or reach the subscribed object, held back while it is gapped. All state sits
 * under one recursive mutex, and object callbacks run only after it is released.
 */
#include "Sync/TSSubscriptions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "HttpTransport/ITNHttpTransport.h"
#include "Sync/JsonHelper.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSCoreDataActivity.h"
#include "Sync/TSUri.h"

namespace lumo {

namespace {

// Prefix for plain log lines written where no logger object is used, such as in timer
// continuations and in SubscriberCalls.
const char* const PLAIN_PREFIX = "TSSubscriptions";
// onMessage routes these three event types to applySubscriptionEvent; every other event type is
// treated as an object event.
const char* const EVENT_ESTABLISHED = "subscription_established";
const char* const EVENT_CANCELED = "subscription_canceled";
const char* const EVENT_FAILED = "subscription_failed";
// Searched in this order by applyObjectEvent; the first key present gives the SID, and
// "stream_sid" marks a message with no place in the object's history.
const char* const OBJECT_SID_KEYS[] = {"document_sid", "list_sid", "map_sid", "stream_sid"};
// Error code given to the subscriber when a failure event's error object cannot be read.
constexpr std::uint32_t SUBSCRIPTION_FAILED_CODE = 20500;
/// The establishes a gapped subscriber remembers; a replay of an older one is not waited for.
constexpr std::size_t GAPPED_ESTABLISHES = 8;

// Used both in logs and as the request's "action" field; any action other than Establish reads as
// "cancel".
const char* actionText(Subscription::Action action)
{
    return action == Subscription::Action::Establish ? "establish" : "cancel";
}

// Monotonic milliseconds, the base of correlation ids, so a change of the wall clock cannot make a
// new id fall below an earlier one.
std::int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Whether both name the same object (also once it has ended).
bool sameObject(const std::weak_ptr<TSSubscribable>& a, const std::weak_ptr<TSSubscribable>& b)
{
    // Two weak pointers share an owner exactly when neither orders before the other; this still
    // holds after the object is destroyed, and two empty pointers also count as the same.
    return !a.owner_before(b) && !b.owner_before(a);
}

// Returns an empty string for a missing payload and a marker for a zero-size one; the result is
// both logged and parsed as the reply's JSON.
std::string payloadText(const std::shared_ptr<TNHttpResponse>& response)
{
    if (!response->payload) {
        return {};
    }
    if (response->payload->size() == 0) {
        return "<empty payload>";
    }
    return std::string(response->payload->begin(), response->payload->size());
}

}  // namespace

// ---- SubscriberCalls ----

SubscriberCalls::~SubscriberCalls()
{
    // Callers declare this object before their lock guard, so the guard is destroyed first and the
    // queued calls run with the manager's lock already released.
    run();
}

// Keeps a strong reference until run ends, so if it is the last one the object is let go outside
// the manager's lock; null is ignored.
void SubscriberCalls::hold(std::shared_ptr<TSSubscribable> object)
{
    if (object) {
        _held.push_back(std::move(object));
    }
}

// Queued only while the object is alive; the strong reference taken here keeps it alive until its
// call has run.
void SubscriberCalls::add(const std::weak_ptr<TSSubscribable>& object, std::function<void(TSSubscribable&)> call)
{
    if (auto alive = object.lock()) {
        _calls.emplace_back(std::move(alive), std::move(call));
    }
}

void SubscriberCalls::run()
{
    // Taken out first so that _calls is empty while calls run; the clear gives the moved-from
    // vector a defined empty state, since its content after a move is unspecified.
    auto calls = std::move(_calls);
    _calls.clear();
    for (auto& [object, call] : calls) {
        // One object's exception is logged and does not stop the calls to the others.
        try {
            call(*object);
        } catch (const std::exception& e) {
            TLPlainLogLineHelper(TLLogLevel::warning)(PLAIN_PREFIX, 0) << "An object failed handling its subscription: "
                                                                       << e.what();
        } catch (...) {
            TLPlainLogLineHelper(TLLogLevel::warning)(PLAIN_PREFIX, 0) << "An object failed handling its subscription";
        }
    }
    // The strong references go only after every call has run.
    calls.clear();
    _held.clear();
}

// ---- Subscription ----

Subscription::Subscription(std::weak_ptr<TSSubscribable> subscribable, std::string sid, std::string type)
    : subscribable(std::move(subscribable)), sid(std::move(sid)), type(std::move(type))
{
}

void Subscription::inTransit(std::int64_t id, Action action, SubscriberCalls& calls)
{
    // Replaces any earlier context of the same action: the new one carries the batch's correlation
    // id, is in transit and not committed. Only an establish tells the object it is pending.
    contexts[static_cast<int>(action)] = std::make_shared<Context>(Context{id, true, false});
    if (action == Action::Establish) {
        calls.add(subscribable, [](TSSubscribable& object) { object.onSubscriptionUpdated(TSSubscriptionState::Pending); });
    }
}

void Subscription::commit(Action action, SubscriberCalls& calls)
{
    // No context means the establish was withdrawn or never sent, so a late confirmation changes
    // nothing.
    const auto& ctx = context(action);
    if (!ctx) {
        return;
    }
    ctx->committed = true;
    const auto state =
        action == Action::Establish ? TSSubscriptionState::Established : TSSubscriptionState::Unsubscribed;
    calls.add(subscribable, [state](TSSubscribable& object) { object.onSubscriptionUpdated(state); });
    // Clearing the id and the in-transit mark keeps the committed flag while stopping a repeated
    // confirmation from matching this context again.
    ctx->correlationId = 0;
    ctx->inTransit = false;
}

// Ends an establish attempt without a result: the context stays uncommitted and leaves transit,
// and the object's retry count grows, which requestBody counts in "retried_requests" for the next
// batch.
void Subscription::rollback(SubscriberCalls& calls)
{
    if (!context(Action::Establish)) {
        return;
    }
    release(Action::Establish);
    if (auto object = subscribable.lock()) {
        ++object->retryCount;
        calls.hold(std::move(object));
    }
}

// Ends the establish attempt and queues the service's error for the object; a record without an
// establish context is left untouched.
void Subscription::failed(const TErrorInfo& error, SubscriberCalls& calls)
{
    if (!context(Action::Establish)) {
        return;
    }
    release(Action::Establish);
    calls.add(subscribable, [error](TSSubscribable& object) { object.onSubscriptionError(error); });
}

// With no establish context the record counts as neither committed nor in transit, so
// awaitsEstablish lets the SID into the next add batch. serviceMayHold makes dropEstablish keep
// the record, and sendRequest passes the flag on to a record replacing it.
void Subscription::withdrawEstablish()
{
    contexts[static_cast<int>(Action::Establish)].reset();
    serviceMayHold = true;
}

// Keeps the committed flag; only the correlation id and the in-transit mark are cleared, so later
// events carrying the old id no longer match.
void Subscription::release(Action action)
{
    if (const auto& ctx = context(action)) {
        ctx->correlationId = 0;
        ctx->inTransit = false;
    }
}

// A missing context reads as not in transit; isCommitted and correlationId likewise give false and
// 0.
bool Subscription::isInTransit(Action action) const
{
    const auto& ctx = context(action);
    return ctx && ctx->inTransit;
}

bool Subscription::isCommitted(Action action) const
{
    const auto& ctx = context(action);
    return ctx && ctx->committed;
}

std::int64_t Subscription::correlationId(Action action) const
{
    const auto& ctx = context(action);
    return ctx ? ctx->correlationId : 0;
}

// ---- PokeRequest ----

TSSubscriptions::PokeRequest::PokeRequest(std::weak_ptr<AbstractExecutor> pool)
    : executor(std::move(pool)), lastMessageTime(std::chrono::steady_clock::now())
{
    // The timer is taken from the executor only if it still exists, and the destructor hands it
    // back under the same condition. lastMessageTime starts at construction and is moved on by
    // onMessage for each notification with this request's correlation id.
    if (auto alive = executor.lock()) {
        timer = alive->allocateTimer();
    }
}

TSSubscriptions::PokeRequest::~PokeRequest()
{
    if (auto alive = executor.lock()) {
        alive->deallocateTimer(timer);
    }
}

// ---- TSSubscriptions ----

TSSubscriptions::TSSubscriptions(std::weak_ptr<AbstractExecutor> executor, std::shared_ptr<ITSServiceProvider> services,
                                 std::shared_ptr<ITSJsonParser> jsonParser)
    : TLLoggable("TSSubscriptions"),
      _executor(std::move(executor)),
      _services(std::move(services)),
      _jsonParser(std::move(jsonParser)),
      _estimatedDeliveryMs(_services->getTimings().sync.estimatedDeliveryTime.count()),
      _restartDelay(_services->getTimings().sync.subscriptionRestartDelay),
      _requestTimeout(_services->getTimings().sync.requestTimeout)
{
    TLLogLineHelper(this, TLLogLevel::info) << "constructed";
    auto pool = _executor.lock();
    if (!pool) {
        TLLogLineHelper(this, TLLogLevel::debug) << "Error creating TSSubscriptions: executor is destroyed!";
        // Without an executor no timer can be allocated, so construction fails instead of yielding
        // a manager that could never retry.
        throw std::runtime_error("Error creating TSSubscriptions: executor is destroyed!");
    }
    // Retry, TTL and restart timers are held weakly and returned to the pool by the destructor.
    _retryTimer = pool->allocateTimer();
    _ttlTimer = pool->allocateTimer();
    _restartTimer = pool->allocateTimer();
    const auto& timings = _services->getTimings().sync;
    // Back-off settings: delays come from the sync timings, with a jitter factor of 0.2 and
    // Fibonacci growth.
    initialDelay = timings.subscriptionInitialDelay.count();
    firstDelay = timings.subscriptionFirstRetryDelay.count();
    maxDelay = timings.subscriptionMaxRetryDelay.count();
    jitterFactor = 0.2f;
    maxAttempts = 0;
    maxRetryTime = timings.subscriptionMaxRetryTime.count();
    growth = Growth::Fibonacci;
}

TSSubscriptions::~TSSubscriptions()
{
    TLLogLineHelper(this, TLLogLevel::info) << "destructed";
    // Timers are returned only while the executor still exists.
    if (auto pool = _executor.lock()) {
        pool->deallocateTimer(_retryTimer);
        pool->deallocateTimer(_ttlTimer);
        pool->deallocateTimer(_restartTimer);
    }
}

void TSSubscriptions::kick()
{
    // Every change that may need a request ends here; after shutdown nothing starts.
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_shutDown) {
        startRetryableOperation();
    }
}

void TSSubscriptions::subscribe(std::shared_ptr<TSSubscribable> subscribable)
{
    if (!subscribable) {
        return;
    }
    // Read before the lock, keeping to the rule that the object's own code never runs under the
    // manager's lock.
    const std::string sid = subscribable->sid();
    const std::string type = subscribable->type();
    const std::int32_t eventId = subscribable->lastEventId();
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        const auto found = _subscribers.find(sid);
        // The holder asks again only when its subscription failed; another instance takes the
        // holder's place.
        if (found != _subscribers.end() && _failed.count(sid) == 0 && found->second.instance == subscribable.get() &&
            !found->second.object.expired()) {
            TLLogLineHelper(this, TLLogLevel::debug) << "Subscription for " << sid << " already exists, ignore";
            return;
        }
        auto& holder = _subscribers[sid];
        // The new subscriber replays from the event id it read, starts ungapped and with no
        // establish ids; _failed is cleared so that a refused SID is asked for again.
        holder = Subscriber{subscribable, subscribable.get(), type, eventId, false, {}};
        _failed.erase(sid);
        // A change newer than what it holds came while nobody was told: the subscription the
        // service still holds may send it newer ones before the replay of the establish below,
        // which must not pass the one missed.
        const auto dropped = _dropped.find(sid);
        if (dropped != _dropped.end()) {
            // Example: a change 42 was dropped while this instance holds 40, so it starts gapped;
            // if it holds 42 or more, it has the change and the note is erased.
            if (dropped->second > eventId) {
                holder.gapped = true;
            } else {
                _dropped.erase(dropped);
            }
        }
        // The SID's record may still be established or on its way for an instance that left
        // within the batch delay. A change made after the newcomer read its state may have found
        // no subscriber here, or reached only the instance leaving: the establish is withdrawn,
        // so that the next batch establishes the newcomer from the state it read. The record
        // stays, so that a cancel still goes out should the newcomer leave before then. A record
        // whose cancel is on its way leaves the table with the cancel's answer, and the next
        // batch establishes the newcomer.
        const auto record = _subscriptionTable.find(sid);
        if (record != _subscriptionTable.end() && !record->second->isInTransit(Action::Cancel)) {
            handOver(*record->second, holder);
        }
    }
    TLLogLineHelper(this, TLLogLevel::debug) << "Added new subscription for " << sid;
    bool failed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // A transport failure already known is posted for telling, so the newcomer waiting for an
        // establish learns of it too unless its SID was told already.
        failed = _transportFailure.has_value();
    }
    if (failed) {
        postTellTransportFailed();
    }
    kick();
}

// Only the instance currently registered can unsubscribe, so a replaced instance leaving late does
// not remove its successor. The table record stays; with no subscriber left, the next remove batch
// cancels it.
void TSSubscriptions::unsubscribe(const std::string& sid, const TSSubscribable* instance)
{
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        const auto found = _subscribers.find(sid);
        if (found == _subscribers.end() || found->second.instance != instance) {
            TLLogLineHelper(this, TLLogLevel::debug) << "Subscription for " << sid << " already wiped";
            return;
        }
        _subscribers.erase(found);
        _failed.erase(sid);
    }
    TLLogLineHelper(this, TLLogLevel::debug) << "Removing subscription for " << sid;
    kick();
}

void TSSubscriptions::poke(PokeReason reason)
{
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Forgets every record without sending cancels, so every live subscriber is established
        // anew. Emptying _failed lets refused SIDs be tried again, and a zero TTL makes the next
        // readable reply arm the TTL timer afresh. Confirmations for the forgotten records find no
        // record or a mismatched id and are ignored.
        _subscriptionTable.clear();
        _failed.clear();
        _pokeReason = reason;
        _ttlSeconds = 0;
    }
    kick();
}

void TSSubscriptions::onTransportAvailabilityChanged(bool available)
{
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Any availability change clears the failure and the set of SIDs told of it, so a later
        // failure is told again. Becoming available pokes; while unavailable, the next attempt
        // cancels the operation.
        _transportAvailable = available;
        _transportFailure.reset();
        _toldFailure.clear();
    }
    if (available) {
        poke(PokeReason::TransportAvailable);
    }
}

void TSSubscriptions::onTransportFailed(const TErrorInfo& error)
{
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        TLLogLineHelper(this, TLLogLevel::warning) << "Transport failed: " << error.message;
        // Kept until availability changes, so subscribers added meanwhile can still be told.
        _transportFailure = error;
    }
    postTellTransportFailed();
}

void TSSubscriptions::postTellTransportFailed()
{
    // Told on the pool: the notification client calls the router holding its observer lock, and
    // an object subscribes holding its own.
    if (auto pool = _executor.lock()) {
        boost::asio::post(pool->get_context(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->tellTransportFailed();
            }
        });
    }
}

void TSSubscriptions::tellTransportFailed()
{
    SubscriberCalls calls;  // told after the lock is released
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // Over already (the transport changed state since): what waits goes on waiting for it.
    if (_shutDown || !_transportFailure) {
        return;
    }
    const TErrorInfo error = *_transportFailure;
    for (const auto& [sid, subscriber] : _subscribers) {
        // Only subscribers still waiting for an establish are told, and each SID only once per
        // failure through _toldFailure.
        if (awaitsEstablish(sid, subscriber) && _toldFailure.insert(sid).second) {
            calls.add(subscriber.object, [error](TSSubscribable& object) { object.onSubscriptionError(error); });
        }
    }
}

void TSSubscriptions::shutdown()
{
    {
        // Waits for a send under way; every later one sees the flag.
        std::lock_guard<std::mutex> sending(_sendMutex);
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _shutDown = true;
    }
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // Pending confirmation timers are cancelled and their requests dropped; their handlers then
    // see an error or find no request and do nothing.
    for (const auto& [id, request] : _pokeRequests) {
        if (auto timer = request->timer.lock()) {
            timer->cancel();
        }
    }
    _pokeRequests.clear();
    for (const auto& timer : {_ttlTimer, _restartTimer}) {
        if (auto armed = timer.lock()) {
            armed->cancel();
        }
    }
    cancelRetryableOperation();
    TLLogLineHelper(this, TLLogLevel::debug) << "shut down";
}

// ---- Retrier ----

std::int64_t TSSubscriptions::timestamp()
{
    // Wall-clock milliseconds, unlike the monotonic clock behind correlation ids.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void TSSubscriptions::retryOperation(std::chrono::milliseconds delay)
{
    auto timer = _retryTimer.lock();
    if (!timer) {
        return;
    }
    // Only an aborted wait is ignored; a wait ending with any other error still leads to an
    // attempt.
    timer->expires_from_now(delay);
    // Holds the manager weakly, so a pending wait does not keep it alive.
    timer->async_wait([weak = weak_from_this(), delay](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        TLPlainLogLineHelper(TLLogLevel::trace)(PLAIN_PREFIX, 0)
            << "retryOperation " << delay.count() << ", error " << error.category().name() << ":" << error.value();
        auto self = weak.lock();
        if (!self) {
            return;
        }
        TLPlainLogLineHelper(TLLogLevel::trace)(PLAIN_PREFIX, 0) << "retryOperation call retrierAttempt";
        self->retrierAttempt();
    });
}

void TSSubscriptions::cancelRetrier()
{
    TLLogLineHelper(this, TLLogLevel::trace) << "cancelRetrier";
    if (auto timer = _retryTimer.lock()) {
        timer->cancel();
    }
}

void TSSubscriptions::retrierSucceeded()
{
    TLLogLineHelper(this, TLLogLevel::trace) << "retrierSucceeded";
    // One batch per attempt and a batch size limit can leave work behind: with a limit of 2 and
    // five SIDs to establish, three rounds are needed, each further one started here.
    if (!getSubscriptionsToAdd().empty() || !getSubscriptionsToRemove().empty()) {
        kick();
    }
}

void TSSubscriptions::retrierFailed(TSharedError error, const std::string& message)
{
    TLLogLineHelper(this, TLLogLevel::trace) << "retrierFailed";
    // A cancelled operation (transport away, shutdown) starts again with the transport's return.
    if (error != TSharedError::Timeout && error != TSharedError::RetryExceeded) {
        return;
    }
    // Handled on the pool: the retrier ends an operation where the lock may be held, and the
    // objects are told without it.
    if (auto pool = _executor.lock()) {
        boost::asio::post(pool->get_context(), [weak = weak_from_this(), message] {
            if (auto self = weak.lock()) {
                self->onGaveUp(message);
            }
        });
    }
}

void TSSubscriptions::onGaveUp(const std::string& message)
{
    SubscriberCalls calls;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // Without the transport the objects wait for its return, which starts everything again.
    if (_shutDown || !_transportAvailable) {
        return;
    }
    // Each subscriber still waiting for an establish is told the service is unreachable; the
    // records stay as they are.
    const TErrorInfo reason(0, SyncError::UNREACHABLE, SyncError::UNREACHABLE_MESSAGE);
    for (const auto& [sid, subscriber] : _subscribers) {
        if (awaitsEstablish(sid, subscriber)) {
            calls.add(subscriber.object, [reason](TSSubscribable& object) { object.onSubscriptionError(reason); });
        }
    }
    TLLogLineHelper(this, TLLogLevel::warning) << "Gave up (" << message << "); starting again in "
                                               << _restartDelay.count() << " ms";
    arm(_restartTimer, _restartDelay, &TSSubscriptions::onRestartTimer);
    // The next give-up waits twice as long, up to the configured maximum: from 1000 ms with a cap
    // of 3000 ms the delays run 1000, 2000, 3000, 3000. A readable reply resets the delay in
    // handleResponse.
    _restartDelay = std::min(_restartDelay * 2, _services->getTimings().sync.subscriptionMaxRestartDelay);
}

void TSSubscriptions::onRestartTimer()
{
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (_shutDown || !_transportAvailable) {
            return;
        }
    }
    // Starts again only if something remains to establish or cancel.
    if (!getSubscriptionsToAdd().empty() || !getSubscriptionsToRemove().empty()) {
        kick();
    }
}

void TSSubscriptions::arm(const std::weak_ptr<Timer>& timer, std::chrono::milliseconds delay,
                          void (TSSubscriptions::*handler)())
{
    auto armed = timer.lock();
    if (!armed) {
        return;
    }
    armed->expires_from_now(delay);
    // Any error, including cancellation or re-arming, drops the call; the handler runs only on a
    // manager still alive.
    armed->async_wait([weak = weak_from_this(), handler](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        if (auto self = weak.lock()) {
            ((*self).*handler)();
        }
    });
}

void TSSubscriptions::retrierAttempt()
{
    TLLogLineHelper(this, TLLogLevel::trace) << "retrierAttempt";
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Nothing is done after shutdown or outside an operation; without the transport the
        // operation is cancelled, and the transport's return starts it again through poke.
        if (_shutDown || !isActive()) {
            return;
        }
        if (!_transportAvailable) {
            cancelRetryableOperation();
            return;
        }
    }
    // Establishes go before cancels, and an attempt sends at most one batch; with neither left the
    // operation finishes.
    auto batch = getSubscriptionsToAdd();
    if (!batch.empty()) {
        sendRequest(Action::Establish, batch);
        return;
    }
    batch = getSubscriptionsToRemove();
    if (!batch.empty()) {
        sendRequest(Action::Cancel, batch);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    finishRetryableOperation();
}

// ---- batches ----

bool TSSubscriptions::awaitsEstablish(const std::string& sid, const Subscriber& subscriber) const
{
    // A subscriber waits for an establish if its object lives, it has not been refused, and its
    // SID has no record or one whose establish is neither committed nor on its way; so a withdrawn
    // establish waits again.
    if (subscriber.object.expired() || _failed.count(sid) > 0) {
        return false;
    }
    const auto found = _subscriptionTable.find(sid);
    return found == _subscriptionTable.end() ||
           !(found->second->isCommitted(Action::Establish) || found->second->isInTransit(Action::Establish));
}

void TSSubscriptions::handOver(Subscription& record, const Subscriber& holder)
{
    // The record now reports to the newcomer and, with its establish withdrawn, is established
    // again for it in the next batch.
    record.subscribable = holder.object;
    record.withdrawEstablish();
}

void TSSubscriptions::dropEstablish(const std::shared_ptr<Subscription>& record, bool reached)
{
    // Only the record still in the table is changed; one replaced by a poke or by a newer
    // establish is left alone.
    const auto found = _subscriptionTable.find(record->sid);
    if (found == _subscriptionTable.end() || found->second != record) {
        return;
    }
    // If the request may have reached the service, or the service may hold the subscription
    // through this record, the record stays to be re-established or cancelled; otherwise it leaves
    // the table.
    if (reached || record->serviceMayHold) {
        record->withdrawEstablish();
    } else {
        _subscriptionTable.erase(found);
    }
}

TSSubscriptions::Batch TSSubscriptions::getSubscriptionsToAdd()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    Batch batch;
    for (const auto& [sid, subscriber] : _subscribers) {
        if (!awaitsEstablish(sid, subscriber)) {
            continue;
        }
        // Each establish gets a new record; sendRequest puts it into the table only when the batch
        // is sent.
        batch.push_back(std::make_shared<Subscription>(subscriber.object, sid, subscriber.type));
        batch.back()->replayFrom = subscriber.replayFrom;
        // A negative max_batch_size means no limit and 0 counts as 1: with a limit of 3, the
        // fourth SID waits for the next attempt.
        if (_maxBatchSize >= 0 && static_cast<std::int64_t>(batch.size()) >= std::max<std::int32_t>(_maxBatchSize, 1)) {
            break;
        }
    }
    if (!batch.empty()) {
        TLLogLineHelper(this, TLLogLevel::trace) << "subscriptions to add: " << batch.size();
    }
    return batch;
}

TSSubscriptions::Batch TSSubscriptions::getSubscriptionsToRemove()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    Batch batch;
    for (const auto& [sid, record] : _subscriptionTable) {
        // A record is cancelled only when no subscriber holds its SID and no cancel for it is on
        // its way; the table record itself goes into the batch.
        if (_subscribers.count(sid) > 0 || record->isInTransit(Action::Cancel)) {
            continue;
        }
        batch.push_back(record);
        if (_maxBatchSize >= 0 && static_cast<std::int64_t>(batch.size()) >= std::max<std::int32_t>(_maxBatchSize, 1)) {
            break;
        }
    }
    if (!batch.empty()) {
        TLLogLineHelper(this, TLLogLevel::trace) << "subscriptions to remove: " << batch.size();
    }
    return batch;
}

std::string TSSubscriptions::requestBody(Action action, const Batch& batch, std::int64_t id)
{
    // Locked: the objects' retry counts change under the lock. The objects are let go after it.
    std::vector<std::shared_ptr<TSSubscribable>> objects;
    // The lock covers the whole body; objects is declared before it, so the strong references it
    // collects are released after the lock.
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto body = _jsonParser->createObject();
    body->set("event_protocol_version", _jsonParser->create(3));
    body->set("action", _jsonParser->create(std::string(actionText(action))));
    body->set("correlation_id", _jsonParser->create(static_cast<long long>(id)));
    body->set("ttl_in_s", _jsonParser->create(-1));
    int retried = 0;
    std::vector<std::shared_ptr<ITSJsonObject>> requests;
    for (const auto& record : batch) {
        auto object = record->subscribable.lock();
        objects.push_back(object);
        if (object && object->retryCount > 0) {
            ++retried;
        }
        auto request = _jsonParser->createObject();
        request->set("object_sid", _jsonParser->create(record->sid));
        request->set("object_type", _jsonParser->create(record->type));
        if (action == Action::Establish) {
            // A replay point already set, from a gapped or interrupted subscriber, is kept;
            // otherwise the object's last event id is taken, and a vanished object replays from 0.
            // The value stays on the record, so an interrupted replay knows where it began.
            record->replayFrom = object ? record->replayFrom.value_or(object->lastEventId()) : 0;
            request->set("last_event_id", _jsonParser->create(static_cast<long long>(*record->replayFrom)));
        }
        requests.push_back(request);
    }
    body->set("retried_requests", _jsonParser->create(retried));
    body->set("requests", requests);
    // The TTL reason goes out with one request only, then is reset.
    if (_pokeReason == PokeReason::TtlExpired) {
        body->set("reason", _jsonParser->create(std::string("ttl")));
        _pokeReason = PokeReason::None;
    }
    return body->serialize();
}

void TSSubscriptions::sendRequest(Action action, const Batch& batch)
{
    std::int64_t id;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Strictly increasing, so that two batches never share an id, however fast they follow.
        id = std::max(steadyMilliseconds(), _lastCorrelationId + 1);
        _lastCorrelationId = id;
    }
    TLLogLineHelper(this, TLLogLevel::debug) << "Sending " << batch.size() << " subscription request(s) for action: "
                                             << actionText(action) << ", correlationId: " << id;
    auto transport = _services->getHttpTransport().lock();
    std::shared_ptr<TNHttpRequest> request;
    if (transport) {
        try {
            // requestBody takes the lock itself; a build failure leaves request empty, which is
            // handled below as a failed attempt.
            const std::string body = requestBody(action, batch, id);
            const std::string address = _services->getConfigProvider()->getString(SERVICE_ADDRESS_KEY).value_or(
                TSCoreDataActivity::DEFAULT_DATA_SERVICE_ADDRESS);
            request = TSCoreDataActivity::buildHttpRequest(HttpMethod::POST, TSUri(address).addSubpath(SUBSCRIPTIONS_PATH),
                                                           body, _services->getClientInfo(), {}, _requestTimeout);
        } catch (const std::exception& e) {
            TLLogLineHelper(this, TLLogLevel::error) << "Building the subscription request failed: " << e.what();
        }
    }
    {
        SubscriberCalls calls;
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Records are marked in transit before the send, so a confirmation arriving quickly finds
        // them carrying this id.
        for (const auto& record : batch) {
            if (action == Action::Cancel) {
                // Cancel records are already in the table; only their cancel context changes.
                record->inTransit(id, action, calls);
                continue;
            }
            // A record left here is neither committed nor in transit (the add batch skips those),
            // so the new one takes its place and receives the confirmations; what the service
            // may hold through the one left stays to be given back.
            auto& slot = _subscriptionTable[record->sid];
            if (slot && slot != record &&
                (slot->serviceMayHold || slot->isCommitted(Action::Establish) || slot->isInTransit(Action::Establish))) {
                record->serviceMayHold = true;
            }
            slot = record;
            // Another instance subscribed while the batch was made: this establish, built for the
            // instance that left, is not the newcomer's, which the next batch establishes from the
            // state it read, as `subscribe` does for a record already in the table.
            const auto holder = _subscribers.find(record->sid);
            if (holder != _subscribers.end() && !sameObject(holder->second.object, record->subscribable)) {
                handOver(*record, holder->second);
            } else {
                record->inTransit(id, action, calls);
                // A gapped subscriber remembers its establish ids, so the replay it waits for can
                // be told apart from changes arriving live.
                if (holder != _subscribers.end() && holder->second.gapped) {
                    auto& ids = holder->second.establishes;
                    ids.push_back(id);
                    if (ids.size() > GAPPED_ESTABLISHES) {
                        ids.erase(ids.begin());
                    }
                }
            }
        }
    }
    if (!request) {
        // No transport (the client is going away) or no request: a failed attempt, retried with
        // back-off, so that the manager never stays active without a timer.
        handleError(action, batch, id, false);
        return;
    }
    cancellable_future<TNHttpRequest::Result, std::exception_ptr> sent;
    bool failed = false;
    {
        // The last check and the send are one step with respect to `shutdown`.
        std::lock_guard<std::mutex> sending(_sendMutex);
        {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            if (_shutDown) {
                TLLogLineHelper(this, TLLogLevel::debug) << "Not sent, shut down: correlationId " << id;
                return;
            }
        }
        try {
            sent = transport->sendRequest(request);
            // A future that has failed already never reaches a continuation.
            (void)sent.get(std::chrono::milliseconds(0));
        } catch (const std::exception& e) {
            TLLogLineHelper(this, TLLogLevel::warning) << "Sending failed: " << e.what();
            failed = true;
        } catch (...) {
            TLLogLineHelper(this, TLLogLevel::warning) << "Sending failed";
            failed = true;
        }
    }
    if (failed) {
        handleError(action, batch, id, false);
        return;
    }
    // The continuation only hands the result to the pool; the batch travels along so the outcome
    // can find the records it marked.
    sent.then([weak = weak_from_this(), executor = _executor, action, batch, id](TNHttpRequest::Result result) {
        // Handled on the pool, never inline in the transport, which may complete the request on
        // a thread that holds its own locks.
        auto pool = executor.lock();
        if (!pool) {
            return;
        }
        boost::asio::post(pool->get_context(), [weak, action, batch, id, result = std::move(result)] {
            if (auto self = weak.lock()) {
                self->handleOutcome(action, result, batch, id);
            }
        });
    });
}

void TSSubscriptions::handleOutcome(Action action, const TNHttpRequest::Result& result, const Batch& batch,
                                    std::int64_t id)
{
    // A transport error or a missing response counts as reached: the request may have arrived, so
    // dropEstablish keeps records it would otherwise erase.
    if (result.error != TSharedError::None || !result.value) {
        handleError(action, batch, id, true);
        return;
    }
    handleResponse(action, result.value, batch, id);
}

void TSSubscriptions::handleResponse(Action action, const std::shared_ptr<TNHttpResponse>& response,
                                     const Batch& batch, std::int64_t id)
{
    const std::string text = payloadText(response);
    TLLogLineHelper(this, TLLogLevel::debug) << "Handling response from subscription server for action "
                                             << actionText(action) << " (correlationId: " << id
                                             << ", response: " << text << ")";
    std::int64_t deliveryMs;
    bool unreadable = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (_shutDown) {
            return;
        }
        try {
            JsonHelper reply(_jsonParser, text);
            // Only a positive estimate replaces the current one; max_batch_size is taken as sent.
            const int estimated = reply.get<int>("estimated_delivery_in_ms");
            if (estimated > 0) {
                _estimatedDeliveryMs = estimated;
            }
            _maxBatchSize = reply.get<int>("max_batch_size");
            // The TTL timer is armed once per poke: later replies see a non-zero TTL and leave the
            // running timer alone.
            if (_ttlSeconds == 0) {
                _ttlSeconds = reply.get<int>("ttl_in_s");
                // No time to live, no renewal: a timer of 0 would poke on every reply.
                if (_ttlSeconds > 0) {
                    arm(_ttlTimer, std::chrono::seconds(_ttlSeconds), &TSSubscriptions::onTtlTimer);
                }
            }
        } catch (const std::logic_error&) {
            TLLogLineHelper(this, TLLogLevel::warning) << "Failed do parse subscription server response";
            unreadable = true;
        }
        deliveryMs = _estimatedDeliveryMs;
        if (!unreadable) {
            // Only a readable reply resets the give-up restart delay to its starting value.
            _restartDelay = _services->getTimings().sync.subscriptionRestartDelay;
        }
    }
    if (unreadable) {
        handleError(action, batch, id, true);
        return;
    }
    if (action == Action::Establish) {
        // The reply only accepts the batch; confirmations come as events, and the poke timer
        // decides when to stop waiting for them.
        schedulePokeRequest(id, std::chrono::milliseconds(deliveryMs));
    }
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    finishRetryableOperation();
}

void TSSubscriptions::handleError(Action action, const Batch& batch, std::int64_t id, bool reached)
{
    TLLogLineHelper(this, TLLogLevel::warning) << "Error while persisting subscriptions: " << actionText(action);
    SubscriberCalls calls;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // Released for the next attempt: establish records are rolled back (so they count as
    // retried), cancel records lose their in-transit mark.
    for (const auto& record : batch) {
        // Only records still marked with this correlation id and in transit are touched; a later
        // batch or a confirmation may have taken them over.
        if (record->correlationId(action) != id || !record->isInTransit(action)) {
            continue;
        }
        if (action == Action::Establish) {
            record->rollback(calls);
            // reached tells dropEstablish whether the service may have received the request.
            dropEstablish(record, reached);
        } else {
            record->release(action);
            // Subscribed again meanwhile: the newcomer takes the record over, and the
            // subscription the cancel was to give back stays to be given back.
            const auto found = _subscriptionTable.find(record->sid);
            const auto holder = _subscribers.find(record->sid);
            if (holder != _subscribers.end() && found != _subscriptionTable.end() && found->second == record) {
                handOver(*record, holder->second);
            }
        }
    }
    // Retried with back-off only while the operation is still active.
    if (isActive() && !_shutDown) {
        scheduleNext();
    }
}

// ---- confirmation timers ----

void TSSubscriptions::schedulePokeRequest(std::int64_t id, std::chrono::milliseconds delay)
{
    if (_executor.expired()) {
        TLPlainLogLineHelper(TLLogLevel::warning)("TSSubscriptions.PokeRequest", 0)
            << "Executor is destroyed. Returning nullptr.";
        return;
    }
    std::shared_ptr<PokeRequest> request;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_shutDown) {
        return;
    }
    // One request per correlation id: an extension re-arms the same timer, and setting a new
    // expiry aborts the earlier wait, whose handler then returns on its error.
    auto& slot = _pokeRequests[id];
    if (!slot) {
        slot = std::make_shared<PokeRequest>(_executor);
    }
    request = slot;
    if (auto timer = request->timer.lock()) {
        timer->expires_from_now(delay);
        timer->async_wait([weak = weak_from_this(), id](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            if (auto self = weak.lock()) {
                self->onPokeTimer(id);
            }
        });
    }
}

void TSSubscriptions::onPokeTimer(std::int64_t id)
{
    SubscriberCalls calls;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const auto found = _pokeRequests.find(id);
    if (_shutDown || found == _pokeRequests.end()) {
        return;
    }
    // Time since the last notification with this id, or since the request was created if none
    // came.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               found->second->lastMessageTime)
                             .count();
    // Example: with an estimate of 3000 ms and a message 1000 ms ago, the wait is extended by 2000
    // ms while records of this id remain unconfirmed; with none left the request is dropped.
    if (elapsed < _estimatedDeliveryMs) {
        int pending = 0;
        for (const auto& [sid, record] : _subscriptionTable) {
            if (!record->isCommitted(Action::Establish) && record->correlationId(Action::Establish) == id) {
                ++pending;
            }
        }
        if (pending > 0) {
            TLPlainLogLineHelper(TLLogLevel::debug)(PLAIN_PREFIX, 0)
                << "Extending poke timeout by " << (_estimatedDeliveryMs - elapsed) << "ms for correlation ID " << id;
            schedulePokeRequest(id, std::chrono::milliseconds(_estimatedDeliveryMs - elapsed));
        } else {
            TLPlainLogLineHelper(TLLogLevel::debug)(PLAIN_PREFIX, 0) << "All subscriptions committed, correlation ID " << id;
            _pokeRequests.erase(found);
        }
        return;
    }
    // The estimate has passed without news: each record of this id still unconfirmed is rolled
    // back, kept with its establish withdrawn, and the kick below establishes it again.
    std::vector<std::shared_ptr<Subscription>> timedOut;
    for (const auto& [sid, record] : _subscriptionTable) {
        if (!record->isCommitted(Action::Establish) && record->correlationId(Action::Establish) == id) {
            timedOut.push_back(record);
        }
    }
    // Accepted but unconfirmed: the service may hold the subscription all the same.
    for (const auto& record : timedOut) {
        record->rollback(calls);
        dropEstablish(record, true);
    }
    TLPlainLogLineHelper(TLLogLevel::debug)(PLAIN_PREFIX, 0)
        << "Removed " << timedOut.size() << " timed out subscriptions per correlation ID " << id;
    _pokeRequests.erase(id);
    kick();
}

void TSSubscriptions::onTtlTimer()
{
    bool renew;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Renews only with the transport up; the poke clears the table so everything is
        // established again, the next body carrying the reason "ttl".
        renew = _transportAvailable && !_shutDown;
    }
    if (renew) {
        poke(PokeReason::TtlExpired);
    }
}

// ---- notifications ----

void TSSubscriptions::noteDropped(const std::string& sid, const std::optional<std::int32_t>& eventId)
{
    // A change without an id has no place in the history and is not noted; for several changes,
    // the highest id is kept per SID.
    if (!eventId) {
        return;
    }
    const auto [entry, added] = _dropped.emplace(sid, *eventId);
    if (!added) {
        entry->second = std::max(entry->second, *eventId);
    }
}

void TSSubscriptions::closeGap(const std::string& sid, Subscriber& holder)
{
    // Ends the gap: live changes are told again and no dropped change is remembered for the SID.
    holder.gapped = false;
    holder.establishes.clear();
    _dropped.erase(sid);
}

void TSSubscriptions::onMessage(std::shared_ptr<ITSJsonObject> message, bool isSyncEvent)
{
    try {
        JsonHelper notification(std::move(message));
        // The event goes on to one object only; taken out of a notification nobody else holds.
        auto event = takeSoleObjectMember(notification.object(), "event");
        if (!event) {
            event = notification.getObject("event");
        }
        const std::string eventType = notification.get<std::string>("event_type");
        // -1 when the notification carries no correlation id. A matching confirmation request has
        // its last-message time moved on, which extends the wait in onPokeTimer.
        std::int64_t key = -1;
        if (notification.object()->has("correlation_id")) {
            key = notification.get<long long>("correlation_id");
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            const auto found = _pokeRequests.find(key);
            if (found != _pokeRequests.end()) {
                found->second->lastMessageTime = std::chrono::steady_clock::now();
            }
        }
        if (eventType == EVENT_ESTABLISHED || eventType == EVENT_CANCELED || eventType == EVENT_FAILED) {
            applySubscriptionEvent(eventType, event, key);
        } else {
            applyObjectEvent(eventType, std::move(event), isSyncEvent, key);
        }
    } catch (const std::logic_error& e) {
        TLLogLineHelper(this, TLLogLevel::error) << "Failed to parse incoming notification: " << e.what();
    }
}

void TSSubscriptions::applySubscriptionEvent(const std::string& eventType, const std::shared_ptr<ITSJsonObject>& event,
                                             std::int64_t key)
{
    {
        SubscriberCalls calls;
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        JsonHelper reader(event);
        const std::string sid = reader.get<std::string>("object_sid");
        const auto found = _subscriptionTable.find(sid);
        if (found == _subscriptionTable.end()) {
            TLLogLineHelper(this, TLLogLevel::debug) << "applySubscriptionMessage: object with id " << sid
                                                     << " not found, ignoring message of type '" << eventType << "'";
            return;
        }
        const auto record = found->second;
        // A notification belongs to the record only if it carries the correlation id of the
        // record's establish or cancel context.
        const auto matches = [&](Action action) {
            return record->contexts[static_cast<int>(action)] && record->correlationId(action) == key;
        };
        if (!matches(Action::Establish) && !matches(Action::Cancel)) {
            TLLogLineHelper(this, TLLogLevel::debug) << "applySubscriptionMessage: correlationId mismatched, ignore (type: "
                                                     << eventType << ", correlationId: " << key << ")";
            return;
        }
        TLLogLineHelper(this, TLLogLevel::debug) << "applySubscriptionMessage: messageType: " << eventType
                                                 << ", sid: " << sid << ", correlationId: " << key;
        if (eventType == EVENT_ESTABLISHED) {
            const std::string status = reader.get<std::string>("replay_status");
            const auto holder = _subscribers.find(sid);
            // held: the subscriber registered now is the object this record was established for.
            const bool held = holder != _subscribers.end() && sameObject(holder->second.object, record->subscribable);
            if (status == "completed") {
                record->commit(Action::Establish, calls);
                // Its replay has come whole, so its holder is told in order again; and the
                // holder has every change after the state it subscribed with: later establishes
                // (after a poke) replay from what it holds then.
                if (held) {
                    auto& ids = holder->second.establishes;
                    // A gapped holder closes its gap only when the completed replay is one of its
                    // own remembered establishes.
                    if (holder->second.gapped && std::find(ids.begin(), ids.end(), key) != ids.end()) {
                        closeGap(sid, holder->second);
                    }
                    if (!holder->second.gapped) {
                        holder->second.replayFrom.reset();
                    }
                }
            } else if (status == "interrupted") {
                // Established at the service, only its replay cut short: changes after the cut
                // may follow as they happen, with a run never sent between. Nobody is told newer
                // ones until a replay from where this one began.
                if (held && record->replayFrom && record->type != "stream") {
                    auto& gapped = holder->second;
                    // The earliest replay point wins: a holder replaying from 30 and a cut replay
                    // begun at 25 give 25.
                    gapped.replayFrom = std::min(gapped.replayFrom.value_or(*record->replayFrom), *record->replayFrom);
                    gapped.gapped = true;
                    gapped.establishes.clear();
                }
                if (record->type != "stream") {
                    // The largest id is noted, so the next subscribe for the SID starts gapped for
                    // any event id below it.
                    noteDropped(sid, std::numeric_limits<std::int32_t>::max());
                }
                // The establish is then undone and withdrawn, so the next batch asks for the
                // replay again.
                record->rollback(calls);
                dropEstablish(record, true);
            }
        } else if (eventType == EVENT_CANCELED || matches(Action::Cancel)) {
            // Confirmed, or refused: the service holds nothing to give back, and sends nothing
            // more of the SID until an establish asks for it again, replaying from what the
            // instance holds then. A change missed before is no gap for it.
            if (eventType == EVENT_CANCELED) {
                record->commit(Action::Cancel, calls);
            }
            _subscriptionTable.erase(sid);
            if (_subscribers.count(sid) == 0) {
                _dropped.erase(sid);
            }
        } else {
            // Only a SID still subscribed is told and marked failed; the record is dropped either
            // way, leaving the table unless the service may hold it.
            if (_subscribers.count(sid) > 0) {
                TErrorInfo error;
                try {
                    JsonHelper errorReader(reader.getObject("error"));
                    error = TErrorInfo(static_cast<std::uint32_t>(errorReader.get<int>("status")),
                                       static_cast<std::uint32_t>(errorReader.get<int>("code")),
                                       errorReader.get<std::string>("message"));
                } catch (const std::exception& e) {
                    error = TErrorInfo(0, SUBSCRIPTION_FAILED_CODE, std::string("Subscription failed: ") + e.what());
                }
                // Left out of establish batches until it subscribes anew or the next poke, so
                // that a refused subscription is not asked for again and again.
                _failed.insert(sid);
                record->failed(error, calls);
            }
            dropEstablish(record, false);
        }
    }
    // Runs after the block, so the queued calls have run and the lock is free; the table changed,
    // so another batch may be due.
    kick();
}

void TSSubscriptions::applyObjectEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event,
                                       bool isSyncEvent, std::int64_t correlationId)
{
    std::string sid;
    const char* sidKey = nullptr;
    for (const char* key : OBJECT_SID_KEYS) {
        if (event->has(key)) {
            sid = JsonHelper(event).get<std::string>(key);
            sidKey = key;
            break;
        }
    }
    if (!sidKey) {
        TLLogLineHelper(this, TLLogLevel::warning) << "Message of unknown type arrived: " << eventType;
        return;
    }
    // A list's, map's or document's change has its place in the object's history; a stream's
    // message has none, and is never replayed.
    std::optional<std::int32_t> eventId;
    if (std::string(sidKey) != "stream_sid" && event->has("id")) {
        try {
            // An id that cannot be read leaves the event without one.
            eventId = JsonHelper(event).get<int>("id");
        } catch (const std::logic_error&) {
        }
    }
    std::shared_ptr<TSSubscribable> object;
    bool committed = isSyncEvent;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        const auto found = _subscribers.find(sid);
        if (found == _subscribers.end()) {
            TLLogLineHelper(this, TLLogLevel::debug) << "Found no subscriber for " << eventType << " " << sid;
            // Nobody to tell: the change is remembered so that a later subscriber holding an older
            // state starts gapped.
            noteDropped(sid, eventId);
            return;
        }
        object = found->second.object.lock();
        if (!object) {
            TLLogLineHelper(this, TLLogLevel::debug) << "Got message, but no subscriber found for " << sid;
            noteDropped(sid, eventId);
            return;
        }
        // Gapped: only a replay of its own, from before what it missed, is told, from its start
        // on; a change that comes as it happens, or another replay, waits for that replay.
        auto& holder = found->second;
        if (holder.gapped && eventId) {
            const auto& ids = holder.establishes;
            // A notification without a correlation id is live, not a replay, so a gapped holder
            // does not receive it.
            if (correlationId < 0 || std::find(ids.begin(), ids.end(), correlationId) == ids.end()) {
                TLLogLineHelper(this, TLLogLevel::debug) << "Not told before the replay of what " << sid
                                                         << " missed: " << eventType << " " << *eventId;
                noteDropped(sid, eventId);
                return;
            }
            closeGap(sid, holder);
        }
        // A sync event counts as committed; otherwise the event is committed once the SID's
        // establish is confirmed.
        if (!committed) {
            const auto record = _subscriptionTable.find(sid);
            committed = record != _subscriptionTable.end() && record->second->isCommitted(Action::Establish);
        }
    }
    // Told without the lock, which the object's own locks must never meet.
    object->onSubscriptionUpdated(TSSubscriptionState::Receiving);
    object->onRemoteEvent(eventType, std::move(event), committed);
}

}  // namespace lumo
