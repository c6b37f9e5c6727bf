/*
 * Implements the states of the Pellwire client's connection machine. Client calls reach
 * client.currentState(); Base holds the shared machinery and the defaults, and each state
 * overrides what it serves. A state either acts, saves the call as an event in client.savedEvents,
 * or moves on with changeState, which runs leave and enter under the machine's changeLock and then
 * replays the saved events against whatever state is then current. States that are a step inside a
 * live session (Initialising, Updating, UpdateRegistration) hand some calls to a freshly made
 * Connected, which runs against the client without becoming current. Deferred upstream requests
 * keep one deadline across replays, and token updates whose answer was lost are carried over to
 * the next session.
 */
#include "Pellwire/PellwireStates.h"

#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "Common/JsonText.h"
#include "Common/UidGenerator.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "HttpTransport/ITNPayload.h"
#include "Pellwire/NotificationCtxTimerTask.h"
#include "Pellwire/PellwireClient.h"
#include "Pellwire/PellwireClientImpl.h"
#include "Pellwire/PellwireEvent.h"
#include "Pellwire/PellwireLog.h"
#include "Pellwire/Protocol/Constants.h"
#include "Pellwire/Protocol/LogMask.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/Update.h"
#include "Pellwire/Protocol/Messages/UpstreamRequest.h"
#include "Pellwire/TNPellwireRequestTask.h"
#include "Pellwire/UpdateTokenObserver.h"

namespace lumo::pellwire {

PellwireStateMachine::PellwireStateMachine() : lumo::TLLoggable("PellwireStates") {}

namespace states {

namespace {

// Builds a state object that is never installed in the machine: its handler runs against the
// client while the current state stays as it is, unless that handler itself calls changeState. It
// shares this state's pool, so deferral and its timers still work from it.
template <typename S, typename... Args>
std::shared_ptr<S> fresh(const std::weak_ptr<lumo::AbstractExecutor>& pool)
{
    return std::make_shared<S>(pool);
}

// Maps a reply's status code to the error its observer hears: 401 and 404 have their own codes,
// and every other code, whatever its class, becomes REQUEST_FAILED (for example 500 or 403).
pellwire::Error statusError(uint32_t code)
{
    if (code == 401) {
        return pellwire::Error::UNAUTHORIZED;
    }
    if (code == 404) {
        return pellwire::Error::NOT_FOUND;
    }
    return pellwire::Error::REQUEST_FAILED;
}

// Only meaningful inside a catch block, where it describes the exception being handled; secrets
// are masked before the text reaches a log or an observer.
std::string diagnostic()
{
    return maskSecrets(boost::current_exception_diagnostic_information());
}

/// Draws the jitter of the server back-off: one generator, seeded once from the system's random
/// source, shared by every client under its lock.
uint32_t drawRandom()
{
    static std::mutex mutex;
    // The static generator is initialised once, thread-safely by the language; only the draws need
    // the mutex, since each draw advances the generator's shared state.
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(generator());
}

// Precondition: client.impl is set; the pointer is dereferenced without a check.
ClientImpl& impl(Client& client)
{
    return *client.impl;
}

/// One bound of a server back-off policy: `fallback` when the key is missing or not a number,
/// empty when the number does not fit a signed 32-bit count of milliseconds. Floating-point values
/// in range are cut to whole milliseconds.
std::optional<int32_t> policyMilliseconds(const nlohmann::json& policy, const char* key, int32_t fallback)
{
    auto it = policy.find(key);
    if (it == policy.end() || !it->is_number()) {
        return fallback;
    }
    constexpr auto low = std::numeric_limits<int32_t>::min();
    constexpr auto high = std::numeric_limits<int32_t>::max();
    // Non-negative JSON integers are stored unsigned: 5000 fits and comes back as 5000, while
    // 3000000000 exceeds 2147483647 and gives an empty result.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        return value <= static_cast<uint64_t>(high) ? std::optional<int32_t>(static_cast<int32_t>(value)) : std::nullopt;
    }
    // Negative integers arrive here: -1 fits and is returned as -1; the caller then rejects a
    // negative minimum itself.
    if (it->is_number_integer()) {
        const auto value = it->get<int64_t>();
        return value >= low && value <= high ? std::optional<int32_t>(static_cast<int32_t>(value)) : std::nullopt;
    }
    // Floating values pass when strictly between low-1 and high+1, and the cast cuts toward zero:
    // 1500.9 gives 1500, -0.5 gives 0, 2147483647.5 gives 2147483647, and 2147483648.0 fails.
    const auto value = it->get<double>();
    // Written so that NaN fails too.
    if (!(value > static_cast<double>(low) - 1.0 && value < static_cast<double>(high) + 1.0)) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// The pool is held only weakly; deferMessage locks it and treats a pool that has gone as a stopped
// client.
Base::Base(const std::string& className, std::weak_ptr<lumo::AbstractExecutor> pool)
    : lumo::TLLoggable("State." + className), pool(std::move(pool))
{
}

// ---- framework ------------------------------------------------------------------------------

void Base::changeState(Client& client, PellwireStates id, const std::shared_ptr<events::Event>& event)
{
    {
        // leave runs on the old state and enter on the new one, both given the event that caused
        // the change, so a state can react to why it was entered (Connected::enter skips its
        // session setup after a notification-context event).
        std::lock_guard<std::mutex> lock(client.stateMachine->changeLock);
        auto old = client.currentState();
        old->leave(client, event);
        client.stateMachine->machine.setCurrentStateId(static_cast<int>(id));
        auto now = client.currentState();
        PW_LOG_OF(client.stateMachine.get(), trace) << "change state: " << old->name() << "->" << now->name();
        now->enter(client, event);
    }
    // The whole queue is taken at once and replayed only after changeLock is released: a replay
    // may change state again, which takes that non-recursive lock anew, and events saved during
    // the replay wait for the next change instead of looping here.
    auto deferred = lumo::locked_take(client.savedEvents);
    for (auto& saved : deferred) {
        // A deferred request's wait timer is stopped before the check; one whose wait already ran
        // out, or that was withdrawn or claimed, reports itself canceled and is dropped from the
        // replay.
        saved->cancelTimer();
        if (saved->isCanceled()) {
            continue;
        }
        PW_LOG_OF(&client, debug) << "In state: " << client.currentState()->name() << ", post deferred event: " << saved->name();
        // Replayed through the state current at this moment, which an earlier replay in the same
        // loop may already have changed, so later events can land in a different state than the
        // first.
        saved->SendEvent(client);
    }
}

// When the client has stopped, the event is refused by the queue and hears abandon instead;
// abandon runs after the queue's lock is released, as its contract asks for no lock held.
void Base::saveEvent(Client& client, const std::shared_ptr<events::Event>& event)
{
    {
        std::lock_guard<std::mutex> lock(client.savedEvents.mutex);
        if (pushSavedLocked(client, event)) {
            return;
        }
    }
    event->abandon();
}

bool Base::pushSavedLocked(Client& client, const std::shared_ptr<events::Event>& event)
{
    // `stop()` raises the flag before it takes the queue under this lock: an event saved after
    // the flag would never be served nor abandoned by it.
    if (client.stopped.load()) {
        return false;
    }
    PW_LOG_OF(&client, debug) << "In state: " << client.currentState()->name() << ", save event for future performing: "
                              << event->name() << " (current size: " << client.savedEvents.value.size() << ")";
    // The caller holds savedEvents.mutex; events are appended, so the replay serves them in the
    // order they were saved.
    client.savedEvents.value.push_back(event);
    return true;
}

// 429 and 503 from the transport: the server asks the client to wait before trying again, and
// backoffTimeout derives how long.
bool Base::asksToBackOff(TransportError error)
{
    return error == TransportError::TooManyRequests || error == TransportError::ServiceUnavailable;
}

const std::string& Base::failureText(const std::string& reason, TransportError error)
{
    // Allocated once and never freed, so the returned reference stays valid for the program's
    // whole life; back-off errors report this fixed text instead of the reason, which
    // backoffTimeout reads as the server's policy.
    static const auto& tooManyRequests = *new std::string("Too many requests");
    return asksToBackOff(error) ? tooManyRequests : reason;
}

int64_t Base::backoffTimeout(const std::string& text, const lumo::Timings::Pellwire& timings)
{
    const auto defaultMin = static_cast<uint32_t>(timings.backoffDefaultMin.count());
    const auto defaultModulus = static_cast<uint32_t>(timings.backoffDefaultModulus.count());
    auto fallback = [&]() -> int64_t {
        // The fallback draws d in the range [0, modulus) and raises it to at least defaultMin:
        // with minimum 1000 and modulus 5000, a draw giving 700 yields 1000 and one giving 3200
        // yields 3200; a modulus of 0 always yields defaultMin.
        const uint32_t d = defaultModulus == 0 ? 0 : drawRandom() % defaultModulus;
        return d <= defaultMin ? defaultMin : d;
    };
    try {
        // The reason text is read as JSON; anything but an object holding an object under
        // backoff_policy uses the default range. Only a parse error is caught here; any other
        // exception reaches the caller.
        auto parsed = parseJsonText(text);
        nlohmann::json policy;
        if (parsed.is_object()) {
            auto it = parsed.find("backoff_policy");
            if (it != parsed.end()) {
                policy = *it;
            }
        }
        if (!policy.is_object()) {
            return fallback();
        }
        // A missing or non-numeric key takes its default, so a policy with only reconnect_max_ms
        // still uses the default minimum.
        auto minimum = policyMilliseconds(policy, "reconnect_min_ms", static_cast<int32_t>(defaultMin));
        auto maximum = policyMilliseconds(policy, "reconnect_max_ms", static_cast<int32_t>(defaultModulus));
        // A number the server cannot mean (outside 32 bits, a negative minimum) or a maximum of 0
        // or below gives no range to draw from: the policy then counts as one without a usable
        // range.
        if (!minimum || !maximum || *minimum < 0 || *maximum <= 0) {
            return fallback();
        }
        // Example with minimum 2000 and maximum 10000: a draw of 123456 gives 123456 % 10000 =
        // 3456, above 2000, so 3456 ms; a draw giving 1500 is raised to 2000. A minimum at or
        // above the maximum always yields the minimum.
        const uint32_t d = drawRandom() % static_cast<uint32_t>(*maximum);
        return d > static_cast<uint32_t>(*minimum) ? d : static_cast<uint32_t>(*minimum);
    } catch (const nlohmann::json::parse_error&) {
        return fallback();
    }
}

// Default for an operation the current state does not serve: it is logged and dropped, and any
// caller behind it hears nothing from this call.
void Base::unexpectedEvent(const std::string& operation)
{
    PW_LOG(warning) << "Unexpected event: " << operation;
}

// client.stop() raises the stopped flag and takes the queue before the change to Final, so that
// change replays nothing and every later save is refused and abandoned.
void Base::frameworkStop(Client& client)
{
    PW_LOG_OF(client.impl.get(), debug) << "Stopping...";
    client.stop();
    PW_LOG_OF(client.impl.get(), debug) << "Stopped";
    changeState(client, PellwireStates::Final, std::make_shared<events::Stop>());
}

// Credential and certificate failures become UNAUTHORIZED, which reportFatal treats as a refusal
// of the current token; every other transport error becomes TRANSPORT_ERROR.
pellwire::Error Base::fatalMapping(TransportError error)
{
    switch (error) {
    case TransportError::InvalidToken:
    case TransportError::InvalidSslCertificate:
    case TransportError::Unauthorized:
        return pellwire::Error::UNAUTHORIZED;
    default:
        return pellwire::Error::TRANSPORT_ERROR;
    }
}

// On UNAUTHORIZED only saved updates for the very token the session was refused with are failed,
// so an update to another token still gets its chance; on any other fatal error every saved update
// fails. A null token pointer matches all updates.
void Base::reportFatal(Client& client, const std::string& reason, pellwire::Error error)
{
    impl(client).notifyAboutError(reason, error, true);
    const bool credentials = error == pellwire::Error::UNAUTHORIZED;
    const auto refused = takeSavedUpdates(client, credentials ? &client.authData.token : nullptr);
    if (!refused.empty()) {
        PW_LOG_OF(client.impl.get(), warning) << "Token update refused with the session: " << reason;
    }
    failUpdates(refused, reason, error);
}

// Used where the current state cannot answer the server's close with one of its own: the transport
// is closed with the encoded status as its reason, and the transport's disconnected report then
// moves the state on.
void Base::endUnansweredClose(Client& client, const Status& status)
{
    const auto json = status.encode();
    PW_LOG_OF(client.impl.get(), info) << "Server's close is not answered in this state, closing the connection: " << json;
    impl(client).disconnect(json);
}

// Removes, under the queue's lock, every saved event that match accepts, keeping the others in
// their order; the removed ones come back in queue order so the caller can answer them after the
// lock is released.
std::vector<std::shared_ptr<events::Event>> Base::takeSaved(Client& client, const std::function<bool(const events::Event&)>& match)
{
    std::vector<std::shared_ptr<events::Event>> taken;
    std::lock_guard<std::mutex> lock(client.savedEvents.mutex);
    auto& saved = client.savedEvents.value;
    for (auto it = saved.begin(); it != saved.end();) {
        if (match(**it)) {
            taken.push_back(std::move(*it));
            it = saved.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// A null token selects every saved token update, otherwise only those for exactly that token. The
// static cast holds because the predicate accepted only UpdatePellwireToken events.
std::vector<std::shared_ptr<events::UpdatePellwireToken>> Base::takeSavedUpdates(Client& client, const std::string* token)
{
    const auto taken = takeSaved(client, [token](const events::Event& event) {
        const auto* update = dynamic_cast<const events::UpdatePellwireToken*>(&event);
        return update && (!token || update->token == *token);
    });
    std::vector<std::shared_ptr<events::UpdatePellwireToken>> updates;
    for (const auto& event : taken) {
        updates.push_back(std::static_pointer_cast<events::UpdatePellwireToken>(event));
    }
    return updates;
}

// Keeps a token update whose answer was lost for the next session. If a token update is already
// saved, only that one is kept: this caller is handed to its observer through replace, or fails as
// replaced when that event has no observer. Otherwise a new event is queued, and abandoned if the
// client has stopped.
void Base::keepUpdatePending(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    // A caller already answered, or no caller at all, leaves nothing to keep.
    if (!observer || observer->isCompleted()) {
        return;
    }
    auto event = std::make_shared<events::UpdatePellwireToken>(token, observer);
    std::shared_ptr<events::UpdatePellwireToken> newer;
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(client.savedEvents.mutex);
        const auto& saved = client.savedEvents.value;
        // Scans from the back, so newer ends as the last saved token update, the one replayed last
        // and so the token that wins.
        for (auto it = saved.rbegin(); it != saved.rend() && !newer; ++it) {
            newer = std::dynamic_pointer_cast<events::UpdatePellwireToken>(*it);
        }
        // kept is true either because a newer update exists (this event is then not queued) or
        // because the push succeeded; it is false only when the client has stopped.
        kept = newer || pushSavedLocked(client, event);
    }
    if (newer) {
        PW_LOG_OF(client.impl.get(), debug) << "Token update without its answer is answered as the newer one waiting";
        if (newer->observer) {
            newer->observer->replace(observer);
        } else {
            observer->onFailed(Client::REPLACED_TEXT, pellwire::Error::UPDATE_ERROR);
        }
        return;
    }
    if (!kept) {
        event->abandon();
        return;
    }
    PW_LOG_OF(client.impl.get(), debug) << "Token update without its answer waits for the next session";
}

// Takes every Update request still awaiting its reply out of the upstream table, so that the
// stopUpstreamRequests which Reconnecting::enter calls next does not fail it; each caller that is
// an UpdateTokenObserver is kept for the next session instead.
void Base::keepSentUpdates(Client& client)
{
    std::vector<std::shared_ptr<TNPellwireRequestTask>> sent;
    {
        std::lock_guard<std::mutex> lock(client.upstreamRequests.mutex);
        auto& table = client.upstreamRequests.value;
        // Tasks are moved out under the table's lock and answered only after it is released, so
        // observers never run with it held.
        for (auto it = table.begin(); it != table.end();) {
            const auto request = it->second->getRequest();
            if (request && request->getMethod() == messages::UPDATE) {
                sent.push_back(it->second);
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& task : sent) {
        const auto [request, observer] = task->take();
        const auto update = std::dynamic_pointer_cast<messages::Update>(request);
        const auto caller = std::dynamic_pointer_cast<UpdateTokenObserver>(observer);
        // A request that is not an Update, or an observer that is not an UpdateTokenObserver,
        // cannot be carried over: that observer fails as stopped.
        if (update && caller) {
            keepUpdatePending(client, update->getToken(), caller);
        } else if (observer) {
            observer->onFailed(Client::STOPPED_TEXT, pellwire::Error::STOPPED);
        }
    }
}

void Base::failUpdates(const std::vector<std::shared_ptr<events::UpdatePellwireToken>>& updates, const std::string& text, pellwire::Error code)
{
    // Updates without an observer are dropped without a word.
    for (const auto& update : updates) {
        if (update->observer) {
            update->observer->onFailed(text, code);
        }
    }
}

// Builds and sends one message whose reply the client tracks by id, under the given reply timeout.
// Any exception from building, registering, encoding or sending is caught: the registered task is
// removed and stopped, the masked diagnostic is logged and, when failureText is given, written
// there, and false is returned.
bool Base::sendTracked(Client& client,
                       const std::function<std::shared_ptr<messages::Message>()>& build,
                       std::chrono::milliseconds timeout,
                       const std::shared_ptr<IResultObserver>& observer,
                       const std::string& operation,
                       const std::string& errorText,
                       std::string* failureText)
{
    std::string registeredId;
    try {
        auto message = build();
        if (client.addUpstreamRequest(message, timeout, observer)) {
            // The id is recorded only once the task is in the table, so a failure before that has
            // nothing to take out again.
            registeredId = message->getId();
        }
        PW_LOG(info) << operation << ", id = " << message->getId();
        if (auto transport = client.getTransport()) {
            transport->sendMessage(message->encode());
        }
        return true;
    } catch (...) {
        const auto text = errorText + diagnostic();
        PW_LOG(critical) << text;
        // The failure is reported by the caller; its reply timer must not report it again.
        if (!registeredId.empty()) {
            if (auto task = client.removeUpstreamRequest(registeredId)) {
                task->stop();
            }
        }
        if (failureText) {
            *failureText = text;
        }
        return false;
    }
}

// ---- defaults -------------------------------------------------------------------------------

void Base::stop(Client& client)
{
    frameworkStop(client);
}

void Base::connect(Client&)
{
    unexpectedEvent("connect");
}

void Base::disconnect(Client&)
{
    unexpectedEvent("disconnect");
}

void Base::updateToken(Client&, const std::string&, const std::shared_ptr<UpdateTokenObserver>&)
{
    unexpectedEvent("updateToken");
}

void Base::sendMessage(Client& client,
                       const std::shared_ptr<messages::UpstreamRequest>& request,
                       const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                       lumo::optional<std::chrono::milliseconds> timeout)
{
    // An explicit timeout bounds the deferred wait, otherwise deferredRequestTimeout does; the
    // same value later becomes the reply wait when the request is finally sent
    // (Connected::replayMessage).
    const auto wait = timeout.has_value() ? *timeout : client.timings.pellwire.deferredRequestTimeout;
    // A wait too long for the clock never ends, as the timer would have it.
    using Clock = events::UpstreamRequest::Clock;
    const auto now = Clock::now();
    // room is the time left before the clock's maximum: a wait of at least room maps to
    // time_point::max(), so now + wait is never computed where it would overflow.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    // deferMessage returns false only when another state became current before the request was
    // queued; that state then receives the call with the original timeout and computes its own
    // deadline.
    if (deferMessage(client, request, observer, wait, wait >= room ? Clock::time_point::max() : now + wait)) {
        return;
    }
    PW_LOG(debug) << "State changed while deferring the message, handing it to the current state";
    client.currentState()->sendMessage(client, request, observer, timeout);
}

bool Base::deferMessage(Client& client,
                        const std::shared_ptr<messages::UpstreamRequest>& request,
                        const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                        std::chrono::milliseconds wait,
                        std::chrono::steady_clock::time_point deadline)
{
    auto strongPool = pool.lock();
    if (!strongPool) {
        // Without the pool there is no timer to bound the wait and no strand to replay it.
        if (observer) {
            observer->onFailed(Client::STOPPED_TEXT, pellwire::Error::STOPPED);
        }
        // True tells the caller the request is dealt with: it has been answered, so it must not be
        // handed on.
        return true;
    }
    // A new request is deferred on the caller's thread while the strand may be changing state.
    // The state is checked again under the queue's lock: once another state is current, the queue
    // may already have been replayed, and the request must go to that state instead of waiting for
    // the next change.
    std::shared_ptr<events::UpstreamRequest> refused;
    {
        std::lock_guard<std::mutex> lock(client.savedEvents.mutex);
        if (client.currentState().get() != this) {
            return false;
        }
        // The deadline passed in is the one fixed at the first deferral, so a request deferred
        // again on a replay keeps the same end however often the state changes.
        auto event = std::make_shared<events::UpstreamRequest>(request, observer, wait, deadline, strongPool);
        if (pushSavedLocked(client, event)) {
            // Known by its id before anyone can cancel it: the caller gets its cancel function only
            // once the request has been handed over.
            client.rememberDeferredRequest(event);
            // Armed while the queue's lock is still held, after the event is queued and known by
            // its id.
            event->arm();
            PW_LOG(debug) << "Unable to send message in this state, sending rescheduled";
            return true;
        }
        refused = event;
    }
    // A stopped client refused the event: abandon answers its caller after the queue's lock is
    // released.
    refused->abandon();
    return true;
}

void Base::replayMessage(Client& client, const std::shared_ptr<events::UpstreamRequest>& deferred)
{
    // On the strand, which alone changes the state, this state is the current one.
    if (!deferMessage(client, deferred->request, deferred->observer, deferred->timeout, deferred->deadline)) {
        // A state that still cannot send the request queues it again under its first deadline;
        // only when another state is current does that state get the replay.
        client.currentState()->replayMessage(client, deferred);
    }
}

void Base::cancelMessage(Client& client, const std::string& id)
{
    PW_LOG_OF(client.impl.get(), debug) << "Canceling for '" << id << "' request";
    // A request still deferred is withdrawn and answered there; only a request already sent is
    // looked for in the upstream table.
    if (client.withdrawDeferredRequest(id)) {
        return;
    }
    try {
        auto task = client.removeUpstreamRequest(id);
        if (!task) {
            PW_LOG(warning) << "There is no pending request for such id: " << id
                            << ". Probably the reply has been received just before cancelation. Skip it.";
            return;
        }
        auto observer = task->getObserver();
        // The task is removed from the table before it is stopped and its observer told, so its id
        // no longer names a pending request when onCanceled runs.
        task->stop();
        if (observer) {
            observer->onCanceled();
        }
    } catch (...) {
        PW_LOG(critical) << "Exception while canceling http message request: " << diagnostic();
    }
}

void Base::addNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    // Outside a session the context operation is only handed to the client's implementation, with
    // no message sent; Connected::enter later calls sendPutNotificationCtxs.
    impl(client).addNotificationCtx(context, observer);
}

void Base::updateNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    impl(client).updateNotificationCtx(context, observer);
}

void Base::deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    impl(client).deleteNotificationCtx(id, observer);
}

void Base::sendErrorReply(Client&, const std::string&, uint32_t, const std::string&, const std::string&)
{
    PW_LOG(warning) << "error reply can not be sent. Pellwire is not in connected state";
}

void Base::sendSuccessReply(Client&, const std::string&, const std::string&)
{
    PW_LOG(warning) << "Success reply can not be sent. Pellwire is not in connected state";
}

// A reply wait ran out: in every state but Final the observer hears MESSAGE_REQUEST_TIMEOUT.
void Base::timeoutForMessageRequest(Client&, const std::shared_ptr<IUpstreamMessageResultObserver>& observer)
{
    if (observer) {
        observer->onFailed("Timeout while sending message request", pellwire::Error::MESSAGE_REQUEST_TIMEOUT);
    }
}

void Base::receivedSuccessMessageReply(Client&,
                                       const Status& status,
                                       const Headers& headers,
                                       const TypedPayloadPtr& payload,
                                       const std::shared_ptr<IUpstreamMessageResultObserver>& observer)
{
    if (observer) {
        // A reply without a payload reaches the observer with an empty type and a null payload;
        // the empty string is allocated once and never freed, so the reference outlives any call.
        static const auto& noType = *new std::string();
        observer->onSuccess(status.code, status.status, headers, payload ? payload->type : noType,
                            payload ? payload->payload : nullptr);
    }
}

void Base::receivedErrorMessageReply(Client&, const Status& status, const std::shared_ptr<IUpstreamMessageResultObserver>& observer)
{
    if (observer) {
        // The reply's status text becomes the failure text and its code maps through statusError,
        // for example 401 to UNAUTHORIZED and 500 to REQUEST_FAILED.
        observer->onFailed(status.status, statusError(status.code));
    }
}

void Base::timeoutForPutNotificationCtxRequest(Client& client, const std::string& id)
{
    PW_LOG(warning) << "Timeout while sending put notification ctx request for " << id;
    // A context gone since the put went out needs no second put: it is forgotten instead of
    // scheduled.
    if (!client.getNotificationContext(id)) {
        PW_LOG(warning) << "Could not find notification context for " << id;
        impl(client).forgetPut(id);
        return;
    }
    // The gateway may have taken it and only its answer got lost, or it may take it later: put it
    // again while the connection lasts. Its observer still hears Registering, and the waiters
    // on it go on waiting.
    impl(client).putAgainLater(id);
}

void Base::receivedSuccessPutNotificationCtxReply(Client& client, const std::string& id)
{
    // Only tells the observer; returning to Connected after a put is UpdateRegistration's part,
    // which calls this first.
    auto task = client.getNotificationContext(id);
    if (!task) {
        PW_LOG(warning) << "Could not find notification context for " << id;
        return;
    }
    PW_LOG(info) << "Notification context " << id << " was successfully put";
    // The observer is held weakly: one that has gone away is skipped.
    if (auto observer = task->getObserver().lock()) {
        observer->onStateChanged(id, INotificationCtxObserver::Registered);
    }
}

bool Base::putMayPass(uint32_t code)
{
    // Codes worth repeating the put for: 408, 429 and any 5xx. For example 503 repeats the put,
    // while 400 or 403 end the registration with a fatal error.
    return code == 408 || code == 429 || (code >= 500 && code <= 599);
}

void Base::receivedErrorPutNotificationCtxReply(Client& client, const Status& status, const std::string& id)
{
    auto task = client.getNotificationContext(id);
    if (!task) {
        PW_LOG(warning) << "Could not find notification context for " << id;
        impl(client).forgetPut(id);
        return;
    }
    PW_LOG(warning) << "error '" << status.code << " - " << status.status << "' has happened while put notification context to ERS";
    if (putMayPass(status.code)) {
        impl(client).putAgainLater(id);
        return;
    }
    // Any other code ends the context's registration: the put is forgotten and the observer hears
    // a fatal error mapped by statusError.
    impl(client).forgetPut(id);
    if (auto observer = task->getObserver().lock()) {
        observer->onFatalError(status.status, statusError(status.code));
    }
}

void Base::putNotificationCtxAgain(Client&, const std::string& id)
{
    // No repeat put is sent from this state; only Connected and UpdateRegistration send one, and
    // the next session's sendPutNotificationCtxs covers the rest.
    PW_LOG(debug) << "Notification context " << id << " is not put again here: the next session puts it";
}

void Base::timeoutForDeleteNotificationCtxRequest(Client&, const std::string& id)
{
    // Delete results are only logged here; UpdateRegistration's overrides call these and then
    // return to Connected.
    PW_LOG(warning) << "Timeout while sending delete notification ctx request for " << id;
}

void Base::receivedSuccessDeleteNotificationCtxReply(Client&, const std::string& id)
{
    PW_LOG(info) << "Notification context " << id << " was successfully deleted";
}

void Base::receivedErrorDeleteNotificationCtxReply(Client&, const Status& status, const std::string&)
{
    PW_LOG(warning) << "error '" << status.code << " - " << status.status << "' has happened while delete notification context from ERS";
}

void Base::closeRemotely(Client&, const Status&, const TypedPayloadPtr&)
{
    unexpectedEvent("closeRemotely");
}

void Base::receivedCloseReply(Client&)
{
    unexpectedEvent("receivedCloseReply");
}

void Base::transportConnected(Client&)
{
    unexpectedEvent("transportConnected");
}

void Base::transportConnectingTimeout(Client&)
{
    unexpectedEvent("transportConnectingTimeout");
}

void Base::inited(Client&)
{
    unexpectedEvent("inited");
}

void Base::initTimeout(Client&)
{
    unexpectedEvent("initTimeout");
}

void Base::updated(Client&)
{
    unexpectedEvent("updated");
}

void Base::updateTimeout(Client&)
{
    unexpectedEvent("updateTimeout");
}

void Base::updateUnanswered(Client&, const std::string&, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    // An update whose reply never came fails with UPDATE_TIMEOUT here; Updating and
    // WaitOffloadSocketClosed override this to keep it for the next session.
    if (observer) {
        observer->onFailed(Client::UPDATE_TIMEOUT_TEXT, pellwire::Error::UPDATE_TIMEOUT);
    }
}

void Base::closeRequestTimeout(Client&)
{
    unexpectedEvent("closeRequestTimeout");
}

void Base::disconnected(Client&, const std::string& reason, TransportError)
{
    unexpectedEvent("disconnected '" + reason + "'");
}

void Base::error(Client&, const std::string& reason, TransportError error)
{
    unexpectedEvent("error '" + reason + "':" + std::to_string(static_cast<int>(error)));
}

void Base::fatalError(Client&, const std::string&, TransportError)
{
    unexpectedEvent("fatalError");
}

void Base::enter(Client&, const std::shared_ptr<events::Event>&)
{
    // States that override enter or leave call these to keep the log line; Disconnecting's
    // overrides do not.
    PW_LOG(info) << "Entering state: " << name();
}

void Base::leave(Client&, const std::shared_ptr<events::Event>&)
{
    PW_LOG(info) << "Leaving state: " << name();
}

void Base::retryTimeout(Client&)
{
    unexpectedEvent("retryTimeout");
}

void Base::closeWaitTimeout(Client&)
{
    unexpectedEvent("closeWaitTimeout");
}

// ---- Final ------------------------------------------------------------------------------------

namespace {
// Two fixed texts: the first for a send refused in Final, the second for a reply or reply timeout
// that arrives after the client reached Final. Both are allocated once and never freed.
const std::string& FINAL_MESSAGE_SENT = *new std::string("Message can't be sent. Pellwire is in the final state");
const std::string& FINAL_MESSAGE = *new std::string("Message can't be sent. Pellwire is in final state");
}  // namespace

// Final is terminal: stop and connect are only logged, and every operation that has a waiting
// caller answers it with STOPPED, so no future waits for ever.
void Final::stop(Client&) { unexpectedEvent("stop"); }
void Final::connect(Client&) { unexpectedEvent("connect"); }
// A disconnect in Final has nothing left to close and is accepted without a log.
void Final::disconnect(Client&) {}

void Final::updateToken(Client&, const std::string&, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    unexpectedEvent("updateToken");
    // The caller's future must not wait for ever on a client that will never serve it.
    if (observer) {
        observer->onFailed("Pellwire has been stopped", pellwire::Error::STOPPED);
    }
}

void Final::sendMessage(Client&,
                        const std::shared_ptr<messages::UpstreamRequest>&,
                        const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                        lumo::optional<std::chrono::milliseconds>)
{
    unexpectedEvent("sendMessage");
    if (observer) {
        observer->onFailed(FINAL_MESSAGE_SENT, pellwire::Error::STOPPED);
    }
}

void Final::replayMessage(Client& client, const std::shared_ptr<events::UpstreamRequest>& deferred)
{
    // A deferred request replayed after the stop fails through sendMessage, with the same text as
    // a new send.
    sendMessage(client, deferred->request, deferred->observer, deferred->timeout);
}

void Final::cancelMessage(Client&, const std::string&) { unexpectedEvent("cancelMessage"); }

void Final::addNotificationCtx(Client&, const std::shared_ptr<TNNotificationCtx>&, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    unexpectedEvent("addNotificationCtx");
    if (auto alive = observer.lock()) {
        alive->onFatalError("Context can't be added. Pellwire is in final state", pellwire::Error::STOPPED);
    }
}

void Final::updateNotificationCtx(Client&, const std::shared_ptr<TNNotificationCtx>&, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    unexpectedEvent("updateNotificationCtx");
    if (auto alive = observer.lock()) {
        alive->onFatalError("Context can't be updated. Pellwire is in final state", pellwire::Error::STOPPED);
    }
}

void Final::deleteNotificationCtx(Client&, const std::string&, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    unexpectedEvent("deleteNotificationCtx");
    if (auto alive = observer.lock()) {
        alive->onFatalError("Context can't be deleted. Pellwire is in final state", pellwire::Error::STOPPED);
    }
}

void Final::sendErrorReply(Client&, const std::string&, uint32_t, const std::string&, const std::string&) { unexpectedEvent("sendErrorReply"); }
void Final::sendSuccessReply(Client&, const std::string&, const std::string&) { unexpectedEvent("sendSuccessReply"); }

void Final::timeoutForMessageRequest(Client&, const std::shared_ptr<IUpstreamMessageResultObserver>& observer)
{
    unexpectedEvent("timeoutForMessageRequest");
    if (observer) {
        observer->onFailed(FINAL_MESSAGE, pellwire::Error::STOPPED);
    }
}

// A reply that arrives after the stop is not passed on as a success: its caller hears STOPPED.
void Final::receivedSuccessMessageReply(Client&, const Status&, const Headers&, const TypedPayloadPtr&, const std::shared_ptr<IUpstreamMessageResultObserver>& observer)
{
    unexpectedEvent("receivedSuccessMessageReply");
    if (observer) {
        observer->onFailed(FINAL_MESSAGE, pellwire::Error::STOPPED);
    }
}

void Final::receivedErrorMessageReply(Client&, const Status&, const std::shared_ptr<IUpstreamMessageResultObserver>& observer)
{
    unexpectedEvent("receivedErrorMessageReply");
    if (observer) {
        observer->onFailed(FINAL_MESSAGE, pellwire::Error::STOPPED);
    }
}

void Final::timeoutForPutNotificationCtxRequest(Client&, const std::string&) { unexpectedEvent("timeoutForPutNotificationCtxRequest"); }
void Final::receivedSuccessPutNotificationCtxReply(Client&, const std::string&) { unexpectedEvent("receivedSuccessPutNotificationCtxReply"); }
void Final::receivedErrorPutNotificationCtxReply(Client&, const Status&, const std::string&) { unexpectedEvent("receivedErrorPutNotificationCtxReply"); }
void Final::timeoutForDeleteNotificationCtxRequest(Client&, const std::string&) { unexpectedEvent("timeoutForDeleteNotificationCtxRequest"); }
void Final::receivedSuccessDeleteNotificationCtxReply(Client&, const std::string&) { unexpectedEvent("receivedSuccessDeleteNotificationCtxReply"); }
void Final::receivedErrorDeleteNotificationCtxReply(Client&, const Status&, const std::string&) { unexpectedEvent("receivedErrorDeleteNotificationCtxReply"); }
void Final::closeRemotely(Client&, const Status&, const TypedPayloadPtr&) { unexpectedEvent("closeRemotely"); }
void Final::receivedCloseReply(Client&) { unexpectedEvent("receivedCloseReply"); }
void Final::transportConnected(Client&) { unexpectedEvent("transportConnected"); }
void Final::transportConnectingTimeout(Client&) { unexpectedEvent("transportConnectingTimeout"); }
void Final::inited(Client&) { unexpectedEvent("inited"); }
void Final::initTimeout(Client&) { unexpectedEvent("initTimeout"); }
void Final::updated(Client&) { unexpectedEvent("updated"); }
void Final::updateTimeout(Client&) { unexpectedEvent("updateTimeout"); }
void Final::closeRequestTimeout(Client&) { unexpectedEvent("closeRequestTimeout"); }
void Final::disconnected(Client&, const std::string&, TransportError) { unexpectedEvent("disconnected"); }
void Final::error(Client&, const std::string&, TransportError) { unexpectedEvent("error"); }
void Final::fatalError(Client&, const std::string&, TransportError) { unexpectedEvent("fatalError"); }
void Final::retryTimeout(Client&) { unexpectedEvent("retryTimeout"); }
void Final::putNotificationCtxAgain(Client&, const std::string&) {}

// ---- Disconnected -----------------------------------------------------------------------------

void Disconnected::enter(Client& client, const std::shared_ptr<events::Event>& event)
{
    Base::enter(client, event);
    // Entered after every kind of session end: observers hear the disconnect, and the transport is
    // dropped.
    impl(client).notifyAboutDisconnected("Unknown reason");
    client.resetTransport();
    // Resets the back-off: the next Reconnecting clamps 0 up to reconnectMinDelay, so its first
    // wait is the minimum.
    client.retryTimeout = 0;
    // Every request still awaiting its reply fails with DISCONNECTED; none can be answered over
    // the dropped transport.
    client.stopUpstreamRequests(pellwire::Error::DISCONNECTED);
}

void Disconnected::connect(Client& client)
{
    PW_LOG_OF(client.impl.get(), debug) << "connect";
    // A fresh transport is made and told to connect before the state changes, with the client as
    // its weakly held observer; without a transport the state still moves on, and
    // TransportConnecting's timer still runs.
    client.recreateTransport();
    if (auto transport = client.getTransport()) {
        transport->connect(client.configurationProvider, std::weak_ptr<ITransportObserver>(client.shared_from_this()));
    }
    changeState(client, PellwireStates::TransportConnecting, std::make_shared<events::Connect>());
}

void Disconnected::disconnect(Client&) {}

void Disconnected::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    // The token is set for the coming connection, and the update is saved so its caller is
    // answered by the session it starts; connect replays it in TransportConnecting, which saves it
    // again until a state that can answer it is reached.
    impl(client).updateToken(token);
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
    connect(client);
}

// ---- TransportConnecting ----------------------------------------------------------------------

void TransportConnecting::enter(Client& client, const std::shared_ptr<events::Event>& event)
{
    Base::enter(client, event);
    // The connecting timer lives exactly as long as this state: started on entering and stopped on
    // leaving, whatever state comes next.
    impl(client).startTransportConnectingTimer();
}

void TransportConnecting::leave(Client& client, const std::shared_ptr<events::Event>& event)
{
    impl(client).stopTransportConnectingTimer();
    Base::leave(client, event);
}

void TransportConnecting::disconnect(Client& client)
{
    // A disconnect asked while connecting waits in the queue and is replayed once the connection
    // is up or has failed.
    saveEvent(client, std::make_shared<events::Disconnect>());
}

void TransportConnecting::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    impl(client).updateToken(token);
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
}

void TransportConnecting::transportConnected(Client& client)
{
    PW_LOG_OF(client.impl.get(), debug) << "sendInit";
    PW_LOG_OF(client.impl.get(), error) << "Pellwire Tweaks: " << maskSecrets(impl(client).tweaks.dump());
    std::string failure;
    const bool sent = sendTracked(
        client,
        [&client]() -> std::shared_ptr<messages::Message> {
            // A missing token storage gives an empty continuation token, and a missing
            // configuration provider gives the default tweak key.
            const auto continuationToken = client.authData.tokenStorage ? client.authData.tokenStorage->get() : std::string();
            AuthStruct auth(client.authData.token, continuationToken, client.authData.activeGrant, client.impl->tweaks);
            const auto tweakKey = client.configurationProvider ? tweakKeyFromConfiguration(*client.configurationProvider) : DEFAULT_TWEAK_KEY;
            return std::make_shared<messages::Init>(auth, client.clientMetadata, lumo::UidGenerator::getRequestId(), tweakKey);
        },
        client.timings.pellwire.replyTimeout, nullptr, "sendInit", "Exception while sending init message: ", &failure);
    if (!sent) {
        // A failed Init send is reported through this state's error, which closes the transport;
        // the change to Initialising still follows, and the transport's disconnected report then
        // leads on to Reconnecting.
        client.currentState()->error(client, "Unexpected exception", TransportError::InternalError);
    }
    changeState(client, PellwireStates::Initialising, std::make_shared<events::TransportConnected>());
}

void TransportConnecting::transportConnectingTimeout(Client& client)
{
    impl(client).notifyAboutError("Websocket connection timeout", pellwire::Error::TRANSPORT_CONNECTING_TIMEOUT, false);
    // Only asks the transport to close: its disconnected report, handled in this state, moves the
    // client to Reconnecting.
    impl(client).disconnect("Websocket connection timeout");
}

void TransportConnecting::disconnected(Client& client, const std::string& reason, TransportError error)
{
    // A bad certificate would fail again on every retry: the client stops for good instead of
    // reconnecting.
    if (error == TransportError::InvalidSslCertificate) {
        impl(client).notifyAboutDisconnected(reason);
        frameworkStop(client);
        return;
    }
    changeState(client, PellwireStates::Reconnecting, std::make_shared<events::Disconnected>(reason));
}

void TransportConnecting::error(Client& client, const std::string& reason, TransportError)
{
    impl(client).notifyAboutError(reason, pellwire::Error::TRANSPORT_ERROR, false);
    // A non-fatal error closes the transport; the reconnect follows from its disconnected report.
    impl(client).disconnect(reason);
}

void TransportConnecting::fatalError(Client& client, const std::string& reason, TransportError error)
{
    // Fatal: saved updates are failed (see reportFatal), the transport is closed, and the client
    // waits in TransportDisconnecting, whose disconnected report leads to Disconnected, not to a
    // reconnect.
    reportFatal(client, reason, fatalMapping(error));
    impl(client).disconnect(reason);
    changeState(client, PellwireStates::TransportDisconnecting, std::make_shared<events::FatalError>(reason, error));
}

// ---- Initialising -----------------------------------------------------------------------------

void Initialising::disconnect(Client& client)
{
    // A disconnect or token update during Init waits until Init is answered, or the session fails,
    // and is replayed then.
    saveEvent(client, std::make_shared<events::Disconnect>());
}

void Initialising::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
}

void Initialising::closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload)
{
    fresh<Connected>(pool)->closeRemotely(client, status, payload);
    // The close was not answered: whatever its status, the connection ends here, not when the
    // server gives up on the answer. A refusal of the credentials has asked for that already.
    if (client.currentStateId() != PellwireStates::TransportDisconnecting) {
        // Among Connected's outcomes only a 401 ends in TransportDisconnecting, having asked the
        // transport to close already; every other status still needs the connection closed here.
        endUnansweredClose(client, status);
    }
}

// Already connected: a late report is ignored.
void Initialising::transportConnected(Client&) {}

void Initialising::inited(Client& client)
{
    // Init answered: entering Connected resets the back-off, announces the connection, puts the
    // notification contexts and replays the saved disconnects and updates.
    changeState(client, PellwireStates::Connected, std::make_shared<events::Inited>());
}

void Initialising::initTimeout(Client& client)
{
    impl(client).notifyAboutError("Init timeout", pellwire::Error::INIT_TIMEOUT, false);
    // Only closes the transport; the disconnected report then leads to Reconnecting, as for any
    // failed attempt.
    impl(client).disconnect("Init timeout");
}

void Initialising::disconnected(Client& client, const std::string& reason, TransportError)
{
    changeState(client, PellwireStates::Reconnecting, std::make_shared<events::Disconnected>(reason));
}

void Initialising::error(Client& client, const std::string& reason, TransportError error)
{
    if (asksToBackOff(error)) {
        // The retry timeout is set from the server's policy before the close, so the Reconnecting
        // entered after the disconnect clamps and waits it: with a policy of 2000 to 10000 and a
        // draw giving 3456, the next attempt waits 3456 ms if that lies within the configured
        // range.
        impl(client).setRetryTimeout(backoffTimeout(reason, client.timings.pellwire));
        impl(client).notifyAboutError(failureText(reason, error), pellwire::Error::INIT_ERROR, false);
        impl(client).disconnect(failureText(reason, error));
        return;
    }
    impl(client).notifyAboutError(reason, pellwire::Error::INIT_ERROR, false);
    impl(client).disconnect(reason);
}

void Initialising::fatalError(Client& client, const std::string& reason, TransportError error)
{
    reportFatal(client, reason, fatalMapping(error));
    impl(client).disconnect(reason);
    changeState(client, PellwireStates::TransportDisconnecting, std::make_shared<events::FatalError>(reason, error));
}

// ---- Reconnecting -----------------------------------------------------------------------------

void Reconnecting::enter(Client& client, const std::shared_ptr<events::Event>& event)
{
    Base::enter(client, event);
    // A token update sent on the connection that went is not failed: the next session starts with
    // its token, and answers it.
    keepSentUpdates(client);
    client.stopUpstreamRequests(pellwire::Error::STOPPED);
    const auto minimum = client.timings.pellwire.reconnectMinDelay.count();
    const auto maximum = client.timings.pellwire.reconnectMaxDelay.count();
    // The delay is retryTimeout clamped to [reconnectMinDelay, reconnectMaxDelay]; it is set
    // before the timer starts, then doubled for the next entry. With 1000 and 30000, attempts that
    // keep failing wait 1000, 2000, 4000, 8000, 16000, then 30000 (32000 clamped) from then on,
    // until Connected::enter sets 0.
    int64_t delay = client.retryTimeout;
    if (delay < minimum) {
        delay = minimum;
    } else if (delay > maximum) {
        delay = maximum;
    }
    impl(client).setRetryTimeout(delay);
    impl(client).startRetryTimer();
    impl(client).setRetryTimeout(delay * 2);
}

void Reconnecting::leave(Client& client, const std::shared_ptr<events::Event>& event)
{
    // Leaving for any reason stops the pending attempt, so an explicit connect or disconnect never
    // leaves a second attempt armed.
    impl(client).stopRetryTimer();
    Base::leave(client, event);
}

void Reconnecting::connect(Client& client)
{
    // An explicit connect, a connection report or the retry timer each start a new attempt as
    // Disconnected would: a fresh transport and TransportConnecting.
    fresh<Disconnected>(pool)->connect(client);
}

void Reconnecting::transportConnected(Client& client)
{
    fresh<Disconnected>(pool)->connect(client);
}

void Reconnecting::retryTimeout(Client& client)
{
    fresh<Disconnected>(pool)->connect(client);
}

void Reconnecting::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    // Kept for the attempt that the back-off makes: connecting now would cut the delay short, and
    // an update replayed after every failed attempt would connect back to back. A reconnect asked
    // for (`Client::reconnect`) still fires the attempt at once.
    impl(client).updateToken(token);
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
}

void Reconnecting::disconnect(Client& client)
{
    // The user wants the connection down: the pending attempt must not bring it up again.
    impl(client).notifyAboutDisconnect();
    changeState(client, PellwireStates::Disconnected, std::make_shared<events::Disconnect>());
}

void Reconnecting::disconnected(Client& client, const std::string& reason, TransportError)
{
    // The transport has already gone; another disconnected report is only passed on to the
    // observers.
    impl(client).notifyAboutDisconnected(reason);
}

// The transport is already closed here: it will report no `disconnected`, so the errors are only
// reported and the armed retry goes on.
void Reconnecting::error(Client& client, const std::string& reason, TransportError)
{
    impl(client).notifyAboutError(reason, pellwire::Error::REQUEST_FAILED, false);
}

void Reconnecting::fatalError(Client& client, const std::string& reason, TransportError)
{
    impl(client).notifyAboutError(reason, pellwire::Error::REQUEST_FAILED, false);
}

// ---- Connected --------------------------------------------------------------------------------

void Connected::enter(Client& client, const std::shared_ptr<events::Event>& event)
{
    Base::enter(client, event);
    // Returning from UpdateRegistration is not a new session: the back-off reset, the connected
    // notice and the puts happen only for other entering events, including Inited and Updated.
    if (std::dynamic_pointer_cast<events::NotificationContextOperationCompleted>(event) ||
        std::dynamic_pointer_cast<events::NotificationContextOperationFailed>(event)) {
        return;
    }
    impl(client).setRetryTimeout(0);
    impl(client).notifyAboutConnected();
    impl(client).sendPutNotificationCtxs();
}

void Connected::stop(Client& client)
{
    impl(client).notifyAboutDisconnecting("User stopped pellwire client");
    // Observers hear the disconnecting before frameworkStop moves the client to Final.
    frameworkStop(client);
}

void Connected::disconnect(Client& client)
{
    impl(client).notifyAboutDisconnect();
    // Pending requests fail with STOPPED before Close goes out; the Close reply or its timeout is
    // handled in Disconnecting, where the forced-close timer also runs.
    client.stopUpstreamRequests(pellwire::Error::STOPPED);
    PW_LOG_OF(client.impl.get(), debug) << "sendCloseMessage: " << 200 << ", " << "ok";
    const bool sent = sendTracked(
        client,
        []() -> std::shared_ptr<messages::Message> {
            return std::make_shared<messages::Close>(Status(200, "ok", 0), nullptr, lumo::UidGenerator::getRequestId());
        },
        client.timings.pellwire.replyTimeout, nullptr, "sendCloseMessage", "Exception while sending close message: ");
    if (!sent) {
        // A failed send is reported through Connected::error, which only notifies; the change to
        // Disconnecting still follows and its forced-close timer ends the wait.
        client.currentState()->error(client, "Unexpected exception", TransportError::InternalError);
    }
    impl(client).notifyAboutDisconnecting("User set up disconnect");
    changeState(client, PellwireStates::Disconnecting, std::make_shared<events::Disconnect>());
}

void Connected::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    // The token is set before the Update is built, and the observer is tracked with the request so
    // its reply answers it.
    impl(client).updateToken(token);
    PW_LOG_OF(client.impl.get(), debug) << "sendUpdate";
    const bool sent = sendTracked(
        client,
        [&client]() -> std::shared_ptr<messages::Message> {
            return std::make_shared<messages::Update>(client.authData.token, lumo::UidGenerator::getRequestId());
        },
        client.timings.pellwire.replyTimeout, observer, "sendUpdate", "Exception while sending update message: ");
    if (!sent) {
        if (observer) {
            observer->onFailed("Unexpected exception", pellwire::Error::UPDATE_ERROR);
        }
        client.currentState()->error(client, "Unexpected exception", TransportError::InternalError);
    }
    // Updating is entered with the observer either way; after a failed send the observer has
    // already heard the failure, and updateTimeout then closes the connection.
    changeState(client, PellwireStates::Updating, std::make_shared<events::UpdatePellwireToken>(token, observer));
    if (!sent) {
        // No reply will come and no reply timer runs: the wait ends now, as its time-out would end it.
        client.currentState()->updateTimeout(client);
    }
}

void Connected::sendMessage(Client& client,
                            const std::shared_ptr<messages::UpstreamRequest>& request,
                            const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                            lumo::optional<std::chrono::milliseconds> timeout)
{
    PW_LOG_OF(client.impl.get(), debug) << "sendUpstreamMessage";
    bool registered = false;
    try {
        if (observer) {
            // Only a request with an observer is registered, under the given timeout or
            // replyTimeout; one without an observer is sent and not tracked.
            registered = client.addUpstreamRequest(request, timeout.has_value() ? *timeout : client.timings.pellwire.replyTimeout, observer);
        }
        PW_LOG_OF(client.impl.get(), info) << "sendUpstreamMessage, id = " << request->getId() << " - "
                                           << (observer ? "with" : "without") << " observer";
        if (auto transport = client.getTransport()) {
            transport->sendMessage(request->encode());
        }
    } catch (...) {
        const auto text = "Exception while sending upstream message: " + diagnostic();
        PW_LOG(critical) << text;
        // Taken out of the table first, so that its reply timer cannot report it a second time.
        std::shared_ptr<TNPellwireRequestTask> task = registered ? client.removeUpstreamRequest(request->getId()) : nullptr;
        if (task) {
            task->stop();
        }
        // The observer is told only when this code removed its task or none was registered; a null
        // result from the removal means another path took the task first and answers it, so the
        // observer is not told twice.
        if (observer && (!registered || task)) {
            observer->onFailed(text, pellwire::Error::SEND_EXCEPTION);
        }
    }
}

void Connected::replayMessage(Client& client, const std::shared_ptr<events::UpstreamRequest>& deferred)
{
    // The deferred wait carries over as the reply wait.
    sendMessage(client, deferred->request, deferred->observer, deferred->timeout);
}

void Connected::addNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    impl(client).addNotificationCtx(context, observer);
    // UpdateRegistration is entered before the put goes out, so context operations and token
    // updates arriving meanwhile are saved until this one's answer.
    changeState(client, PellwireStates::UpdateRegistration, std::make_shared<events::AddNotificationContext>(context, observer));
    putOrEndRegistration(client, context, observer);
}

void Connected::putNotificationCtxAgain(Client& client, const std::string& id)
{
    auto task = client.getNotificationContext(id);
    auto context = task ? task->getCtx() : nullptr;
    // No task, or a task without a context, means there is nothing to put: the scheduled repeat is
    // forgotten.
    if (!context) {
        impl(client).forgetPut(id);
        return;
    }
    PW_LOG(info) << "Putting notification context " << id << " again";
    // Sent the latest context registered; its answer, or its time-out, comes as for any put.
    impl(client).sendPutNotificationCtx(context, task->getObserver());
}

void Connected::putOrEndRegistration(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    // A false return means nothing was sent and the observer has been told. The state check covers
    // a registration already ended meanwhile, so Connected is not entered for it twice.
    if (impl(client).sendPutNotificationCtx(context, observer) || client.currentStateId() != PellwireStates::UpdateRegistration) {
        return;
    }
    // The put was not sent (its observer has heard why): no reply will come, so the registration
    // ends now instead of waiting for ever.
    changeState(client, PellwireStates::Connected, std::make_shared<events::NotificationContextOperationCompleted>(context->id));
}

void Connected::updateNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    // When the client's implementation declines the change (false), the state stays Connected and
    // nothing is sent.
    if (!impl(client).updateNotificationCtx(context, observer)) {
        return;
    }
    changeState(client, PellwireStates::UpdateRegistration, std::make_shared<events::UpdateNotificationContext>(context, observer));
    putOrEndRegistration(client, context, observer);
}

void Connected::deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    if (!impl(client).deleteNotificationCtx(id, observer)) {
        return;
    }
    changeState(client, PellwireStates::UpdateRegistration, std::make_shared<events::DeleteNotificationContext>(id, observer));
    PW_LOG_OF(client.impl.get(), debug) << "sendDeleteNotificationCtx";
    std::string failure;
    const bool sent = sendTracked(
        client,
        [&id]() -> std::shared_ptr<messages::Message> {
            return std::make_shared<messages::DeleteNotificationContext>(id, lumo::UidGenerator::getRequestId());
        },
        client.timings.pellwire.replyTimeout, nullptr, "sendDeleteNotificationCtx",
        "Exception while sending delete notification ctx message: ", &failure);
    // failure holds the masked diagnostic that sendTracked wrote, and it reaches the observer as a
    // fatal error.
    if (!sent) {
        if (auto alive = observer.lock()) {
            alive->onFatalError(failure, pellwire::Error::SEND_EXCEPTION);
        }
        // No reply will come and no reply timer runs: the wait ends now, as its time-out would end it.
        client.currentState()->timeoutForDeleteNotificationCtxRequest(client, id);
    }
}

void Connected::sendReply(Client& client, const std::string& id, const Status& status, const std::string& payload, const std::string& operation)
{
    try {
        TypedPayloadPtr typed;
        // An empty payload sends a reply without a body; any other text goes as text/plain. A
        // failure is only logged, and the server's request then gets no reply.
        if (!payload.empty()) {
            typed = std::make_shared<TypedPayload>();
            typed->type = "text/plain";
            typed->payload = std::make_shared<lumo::TNPayloadHelper<std::string>>(payload);
        }
        auto reply = std::make_shared<messages::Reply>(status, nullptr, Headers{}, std::string(), nullptr, typed, id);
        PW_LOG_OF(client.impl.get(), info) << operation << ", id = " << id;
        if (auto transport = client.getTransport()) {
            transport->sendMessage(reply->encode());
        }
    } catch (...) {
        PW_LOG(critical) << "Exception while sending " << (operation == "sendErrorReply" ? "error" : "success")
                         << " reply: " << diagnostic();
    }
}

void Connected::sendErrorReply(Client& client, const std::string& id, uint32_t code, const std::string& status, const std::string& payload)
{
    PW_LOG_OF(client.impl.get(), debug) << "sendErrorReply: " << id << ", " << code << ", " << status << ", " << payload;
    sendReply(client, id, Status(code, status, 0), payload, "sendErrorReply");
}

void Connected::sendSuccessReply(Client& client, const std::string& id, const std::string& payload)
{
    PW_LOG_OF(client.impl.get(), debug) << "sendSuccessReply: " << id << ", " << payload;
    sendReply(client, id, Status(200, "ok", 0), payload, "sendSuccessReply");
}

void Connected::closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload)
{
    const auto json = status.encode();
    const auto disconnecting = [&] { impl(client).notifyAboutDisconnecting("Server set up disconnect: " + json); };
    // A close that ends the session for good (the credentials refused, a protocol the server
    // cannot read) is told as the fatal error it is, before the disconnect: the observers go
    // straight to the state the client then rests in, denied or error, and never hear a
    // "connecting" that no attempt would follow.
    const auto endForGood = [&](TransportError error) {
        reportFatal(client, json, fatalMapping(error));
        disconnecting();
        changeState(client, PellwireStates::Disconnecting, std::make_shared<events::FatalError>(json, error));
    };
    // 308 and unknown codes wait in WaitOffloadSocketClosed for the server to close the socket,
    // then reconnect. 401, 406, 410 and 417 end the session for good through Disconnecting, which
    // leads to Disconnected; a 401 additionally asks for the close and moves on to
    // TransportDisconnecting.
    switch (status.code) {
    case 308:
        PW_LOG(debug) << "Connection has been offloaded";
        disconnecting();
        changeState(client, PellwireStates::WaitOffloadSocketClosed, std::make_shared<events::CloseRemotely>(status, payload));
        break;
    case 401:
        PW_LOG(error) << "Server closed connection because couldn't authenticate: " << json;
        endForGood(TransportError::Unauthorized);
        // Waiting for the transport's close: asked for, so that the wait ends also when the server
        // keeps the socket open (it closes once we answered its close, which a session still
        // starting cannot do).
        impl(client).disconnect(json);
        changeState(client, PellwireStates::TransportDisconnecting, std::make_shared<events::CloseRemotely>(status, payload));
        break;
    case 406:
        PW_LOG(debug) << "Server closed connection because can't parse protocol: " << json;
        endForGood(TransportError::UnexpectedResponse);
        break;
    case 410:
        PW_LOG(error) << "Server closed connection because token has expired: " << json;
        endForGood(TransportError::InvalidToken);
        // The expiry notice comes after the fatal error and after the change to Disconnecting.
        impl(client).notifyAboutTokenExpiration();
        break;
    case 417:
        PW_LOG(debug) << "Server closed connection because can't parse client reply: " << json;
        endForGood(TransportError::ProtocolError);
        break;
    default:
        PW_LOG(error) << "Unexpected close message " << json;
        disconnecting();
        changeState(client, PellwireStates::WaitOffloadSocketClosed, std::make_shared<events::CloseRemotely>(status, payload));
        break;
    }
}

void Connected::disconnected(Client& client, const std::string& reason, TransportError)
{
    impl(client).notifyAboutDisconnecting("Transport layer notified about disconnect");
    // A stopped websocket only announces the disconnecting and leaves the state unchanged; any
    // other loss goes to Reconnecting.
    if (reason == WEBSOCKET_STOPPED) {
        return;
    }
    changeState(client, PellwireStates::Reconnecting, std::make_shared<events::Disconnected>(reason));
}

void Connected::error(Client& client, const std::string& reason, TransportError)
{
    // A non-fatal error leaves the session up; if the connection is really lost, the transport's
    // disconnected report moves the state on.
    impl(client).notifyAboutError(reason, pellwire::Error::TRANSPORT_ERROR, false);
}

// ---- Updating ---------------------------------------------------------------------------------

void Updating::enter(Client& client, const std::shared_ptr<events::Event>& event)
{
    Base::enter(client, event);
    // Connected::updateToken enters with an UpdatePellwireToken carrying the caller's observer,
    // kept here to answer when updated or fatalError arrives.
    if (auto update = std::dynamic_pointer_cast<events::UpdatePellwireToken>(event)) {
        updateObserver = update->observer;
    } else {
        PW_LOG(error) << "Invalid state transition to Updating state via " << (event ? event->name() : std::string()) << " event";
    }
}

// While the Update is in flight the session is live: stop, disconnect, replies, a server close and
// a transport loss are handled as in Connected, through a fresh Connected, so this state stays
// current until that handler changes it.
void Updating::stop(Client& client) { fresh<Connected>(pool)->stop(client); }
void Updating::disconnect(Client& client) { fresh<Connected>(pool)->disconnect(client); }

void Updating::sendErrorReply(Client& client, const std::string& id, uint32_t code, const std::string& status, const std::string& payload)
{
    fresh<Connected>(pool)->sendErrorReply(client, id, code, status, payload);
}

void Updating::sendSuccessReply(Client& client, const std::string& id, const std::string& payload)
{
    fresh<Connected>(pool)->sendSuccessReply(client, id, payload);
}

void Updating::closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload)
{
    fresh<Connected>(pool)->closeRemotely(client, status, payload);
}

void Updating::disconnected(Client& client, const std::string& reason, TransportError error)
{
    fresh<Connected>(pool)->disconnected(client, reason, error);
}

void Updating::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    // Further token updates and context operations wait for this Update's answer; the change back
    // to Connected replays them in order.
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
}

void Updating::addNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    saveEvent(client, std::make_shared<events::AddNotificationContext>(context, observer));
}

void Updating::updateNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    saveEvent(client, std::make_shared<events::UpdateNotificationContext>(context, observer));
}

void Updating::deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    saveEvent(client, std::make_shared<events::DeleteNotificationContext>(id, observer));
}

void Updating::updated(Client& client)
{
    if (updateObserver) {
        // The caller hears success before the change back to Connected replays the operations
        // saved meanwhile; Updated counts as a session start there, so the back-off is reset and
        // the contexts are put again.
        updateObserver->onSuccess();
    }
    changeState(client, PellwireStates::Connected, std::make_shared<events::Updated>());
}

// The observers hear the time-out; the caller's update waits for the session that the disconnect
// leads to (`updateUnanswered`), which starts with its token.
void Updating::updateTimeout(Client& client)
{
    impl(client).notifyAboutError(Client::UPDATE_TIMEOUT_TEXT, pellwire::Error::UPDATE_TIMEOUT, false);
    impl(client).disconnect(Client::UPDATE_TIMEOUT_TEXT);
}

void Updating::updateUnanswered(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    keepUpdatePending(client, token, observer);
}

// A refusal of the update is answered to its caller with the reply (`Client::handleReply`); a
// transport error (the connection fell silent) leaves the update waiting for its reply, and the
// disconnect keeps it for the next session.
void Updating::error(Client& client, const std::string& reason, TransportError error)
{
    if (asksToBackOff(error)) {
        // Same back-off handling as in Initialising: the server's policy sets the next retry's
        // delay before the close.
        impl(client).setRetryTimeout(backoffTimeout(reason, client.timings.pellwire));
        impl(client).notifyAboutError(failureText(reason, error), pellwire::Error::UPDATE_ERROR, false);
        impl(client).disconnect(failureText(reason, error));
        return;
    }
    impl(client).notifyAboutError(reason, pellwire::Error::UPDATE_ERROR, false);
    impl(client).disconnect(reason);
}

void Updating::fatalError(Client& client, const std::string& reason, TransportError error)
{
    pellwire::Error mapped = pellwire::Error::UPDATE_ERROR;
    // The same credential errors as in fatalMapping become UNAUTHORIZED, but every other error
    // becomes UPDATE_ERROR. The update's own caller hears first; reportFatal then fails the saved
    // updates, on UNAUTHORIZED only those for the refused token.
    if (error == TransportError::InvalidToken || error == TransportError::InvalidSslCertificate || error == TransportError::Unauthorized) {
        mapped = pellwire::Error::UNAUTHORIZED;
    }
    if (updateObserver) {
        updateObserver->onFailed(reason, mapped);
    }
    reportFatal(client, reason, mapped);
    impl(client).disconnect(reason);
    impl(client).notifyAboutDisconnecting("Fatal error while updating");
    changeState(client, PellwireStates::TransportDisconnecting, std::make_shared<events::FatalError>(reason, error));
}

// ---- UpdateRegistration -----------------------------------------------------------------------

void UpdateRegistration::stop(Client& client) { fresh<Connected>(pool)->stop(client); }
void UpdateRegistration::disconnect(Client& client) { fresh<Connected>(pool)->disconnect(client); }

void UpdateRegistration::sendMessage(Client& client,
                                     const std::shared_ptr<messages::UpstreamRequest>& request,
                                     const std::shared_ptr<IUpstreamMessageResultObserver>& observer,
                                     lumo::optional<std::chrono::milliseconds> timeout)
{
    // Upstream requests and replies go out at once: a pending context operation does not hold them
    // up.
    fresh<Connected>(pool)->sendMessage(client, request, observer, std::move(timeout));
}

void UpdateRegistration::replayMessage(Client& client, const std::shared_ptr<events::UpstreamRequest>& deferred)
{
    fresh<Connected>(pool)->replayMessage(client, deferred);
}

void UpdateRegistration::sendErrorReply(Client& client, const std::string& id, uint32_t code, const std::string& status, const std::string& payload)
{
    fresh<Connected>(pool)->sendErrorReply(client, id, code, status, payload);
}

void UpdateRegistration::sendSuccessReply(Client& client, const std::string& id, const std::string& payload)
{
    fresh<Connected>(pool)->sendSuccessReply(client, id, payload);
}

void UpdateRegistration::closeRemotely(Client& client, const Status& status, const TypedPayloadPtr& payload)
{
    fresh<Connected>(pool)->closeRemotely(client, status, payload);
}

void UpdateRegistration::disconnected(Client& client, const std::string& reason, TransportError error)
{
    fresh<Connected>(pool)->disconnected(client, reason, error);
}

void UpdateRegistration::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    // Token updates and further context operations wait until the pending put or delete is
    // answered; the return to Connected replays them.
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
}

void UpdateRegistration::addNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    saveEvent(client, std::make_shared<events::AddNotificationContext>(context, observer));
}

void UpdateRegistration::updateNotificationCtx(Client& client, const std::shared_ptr<TNNotificationCtx>& context, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    saveEvent(client, std::make_shared<events::UpdateNotificationContext>(context, observer));
}

void UpdateRegistration::deleteNotificationCtx(Client& client, const std::string& id, const std::weak_ptr<INotificationCtxObserver>& observer)
{
    saveEvent(client, std::make_shared<events::DeleteNotificationContext>(id, observer));
}

void UpdateRegistration::putNotificationCtxAgain(Client& client, const std::string& id)
{
    // Puts go out while another context operation waits, as they do on entering Connected.
    fresh<Connected>(pool)->putNotificationCtxAgain(client, id);
}

void UpdateRegistration::timeoutForPutNotificationCtxRequest(Client& client, const std::string& id)
{
    Base::timeoutForPutNotificationCtxRequest(client, id);
    // Each answer or time-out of the pending put or delete is handled as in Base, then the state
    // returns to Connected with NotificationContextOperationCompleted, which Connected::enter does
    // not treat as a new session.
    changeState(client, PellwireStates::Connected, std::make_shared<events::NotificationContextOperationCompleted>(id));
}

void UpdateRegistration::receivedSuccessPutNotificationCtxReply(Client& client, const std::string& id)
{
    Base::receivedSuccessPutNotificationCtxReply(client, id);
    changeState(client, PellwireStates::Connected, std::make_shared<events::NotificationContextOperationCompleted>(id));
}

void UpdateRegistration::receivedErrorPutNotificationCtxReply(Client& client, const Status& status, const std::string& id)
{
    Base::receivedErrorPutNotificationCtxReply(client, status, id);
    changeState(client, PellwireStates::Connected, std::make_shared<events::NotificationContextOperationCompleted>(id));
}

void UpdateRegistration::timeoutForDeleteNotificationCtxRequest(Client& client, const std::string& id)
{
    Base::timeoutForDeleteNotificationCtxRequest(client, id);
    changeState(client, PellwireStates::Connected, std::make_shared<events::NotificationContextOperationCompleted>(id));
}

void UpdateRegistration::receivedSuccessDeleteNotificationCtxReply(Client& client, const std::string& id)
{
    Base::receivedSuccessDeleteNotificationCtxReply(client, id);
    changeState(client, PellwireStates::Connected, std::make_shared<events::NotificationContextOperationCompleted>(id));
}

void UpdateRegistration::receivedErrorDeleteNotificationCtxReply(Client& client, const Status& status, const std::string& id)
{
    Base::receivedErrorDeleteNotificationCtxReply(client, status, id);
    changeState(client, PellwireStates::Connected, std::make_shared<events::NotificationContextOperationCompleted>(id));
}

void UpdateRegistration::error(Client& client, const std::string& reason, TransportError)
{
    impl(client).notifyAboutError(reason, pellwire::Error::TRANSPORT_ERROR, false);
    // A transport error ends the wait for the pending answer: the state returns to Connected with
    // NotificationContextOperationFailed, which Connected::enter also does not treat as a new
    // session.
    changeState(client, PellwireStates::Connected, std::make_shared<events::NotificationContextOperationFailed>());
}

// ---- Disconnecting ----------------------------------------------------------------------------

void Disconnecting::enter(Client& client, const std::shared_ptr<events::Event>&)
{
    PW_LOG(debug) << "Starting Disconnecting timer";
    // The retry timer serves as the forced-close timer: its delay is forcedCloseTimeout, and its
    // expiry arrives as retryTimeout, which ends in Disconnected without waiting for the
    // transport.
    impl(client).setRetryTimeout(client.timings.pellwire.forcedCloseTimeout.count());
    impl(client).startRetryTimer();
}

void Disconnecting::leave(Client& client, const std::shared_ptr<events::Event>&)
{
    PW_LOG(debug) << "Canceling Disconnecting timer";
    impl(client).stopRetryTimer();
}

void Disconnecting::connect(Client& client)
{
    // A connect or token update waits until Disconnected is reached; replayed there, either one
    // starts a new session.
    saveEvent(client, std::make_shared<events::Connect>());
}

void Disconnecting::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
}

void Disconnecting::disconnect(Client& client)
{
    PW_LOG(warning) << "Service has already set up disconnect procedure";
    // Observers hear the disconnect again; the close already under way is not repeated.
    impl(client).notifyAboutDisconnect();
}

void Disconnecting::closeRemotely(Client& client, const Status& status, const TypedPayloadPtr&)
{
    PW_LOG(warning) << "User has already set up disconnect procedure";
    // Both sides now wait for the other's answer; the connection ends without them.
    endUnansweredClose(client, status);
}

void Disconnecting::receivedCloseReply(Client& client)
{
    // The server answered the Close: the transport is closed, and its disconnected report leads
    // from TransportDisconnecting to Disconnected.
    impl(client).disconnect("Received Close reply");
    changeState(client, PellwireStates::TransportDisconnecting, std::make_shared<events::CloseReply>());
}

void Disconnecting::closeRequestTimeout(Client& client)
{
    PW_LOG(warning) << "Server hasn't answered for the close request, but we still need to do disconnect";
    impl(client).disconnect("Close request timed out");
    changeState(client, PellwireStates::TransportDisconnecting, std::make_shared<events::CloseRequestTimedOut>());
}

void Disconnecting::disconnected(Client& client, const std::string& reason, TransportError)
{
    PW_LOG(warning) << "disconnected event received earlier than reply for close request arrived";
    changeState(client, PellwireStates::Disconnected, std::make_shared<events::Disconnected>(reason));
}

void Disconnecting::error(Client& client, const std::string& reason, TransportError)
{
    impl(client).notifyAboutError(reason, pellwire::Error::TRANSPORT_ERROR, false);
    impl(client).disconnect("Transport error");
    changeState(client, PellwireStates::TransportDisconnecting, std::make_shared<events::CloseReply>());
}

void Disconnecting::fatalError(Client& client, const std::string& reason, TransportError error)
{
    reportFatal(client, reason, fatalMapping(error));
    // Saved updates are failed as for any fatal error, then the transport is closed like a plain
    // transport error.
    impl(client).disconnect("Transport fatal error");
    changeState(client, PellwireStates::TransportDisconnecting, std::make_shared<events::CloseReply>());
}

void Disconnecting::retryTimeout(Client& client)
{
    PW_LOG(debug) << "Disconnect timed out, forced close";
    // Forced close: Disconnected is entered directly, and its enter drops the transport and fails
    // the remaining requests.
    changeState(client, PellwireStates::Disconnected, std::make_shared<events::Disconnect>());
}

// ---- TransportDisconnecting -------------------------------------------------------------------

void TransportDisconnecting::enter(Client& client, const std::shared_ptr<events::Event>& event)
{
    Base::enter(client, event);
    // Requests still waiting fail with STOPPED; the close-wait timer bounds how long the
    // transport's disconnected report may take (closeWaitTimeout).
    client.stopUpstreamRequests(pellwire::Error::STOPPED);
    impl(client).startCloseWaitTimer();
}

void TransportDisconnecting::leave(Client& client, const std::shared_ptr<events::Event>& event)
{
    impl(client).stopCloseWaitTimer();
    Base::leave(client, event);
}

void TransportDisconnecting::connect(Client& client)
{
    // A connect or token update waits for Disconnected, where its replay starts a new session.
    saveEvent(client, std::make_shared<events::Connect>());
}

void TransportDisconnecting::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
}

void TransportDisconnecting::disconnect(Client& client)
{
    PW_LOG(warning) << "Service has already set up disconnect process";
    // Observers hear the disconnect again; the close already under way is not repeated.
    impl(client).notifyAboutDisconnect();
}

void TransportDisconnecting::closeRemotely(Client&, const Status&, const TypedPayloadPtr&)
{
    PW_LOG(warning) << "Disconnect process has already been started";
}

void TransportDisconnecting::disconnected(Client& client, const std::string& reason, TransportError)
{
    changeState(client, PellwireStates::Disconnected, std::make_shared<events::Disconnected>(reason));
}

void TransportDisconnecting::error(Client& client, const std::string& reason, TransportError)
{
    impl(client).notifyAboutError(reason, pellwire::Error::TRANSPORT_ERROR, false);
}

void TransportDisconnecting::fatalError(Client& client, const std::string& reason, TransportError error)
{
    // Only the saved updates are failed and the observers told; the close already under way goes
    // on.
    reportFatal(client, reason, fatalMapping(error));
}

// The transport was asked to close and has not reported it: the client closes anyway, as a
// close request without an answer does; entering Disconnected drops the transport.
void TransportDisconnecting::closeWaitTimeout(Client& client)
{
    PW_LOG(warning) << "Transport has not reported its close, forced close";
    changeState(client, PellwireStates::Disconnected, std::make_shared<events::Disconnect>());
}

// ---- WaitOffloadSocketClosed ------------------------------------------------------------------

void WaitOffloadSocketClosed::enter(Client& client, const std::shared_ptr<events::Event>& event)
{
    Base::enter(client, event);
    // The close-wait timer bounds how long the server gets to close the socket after its own close
    // (a 308 or an unexpected code).
    impl(client).startCloseWaitTimer();
}

void WaitOffloadSocketClosed::leave(Client& client, const std::shared_ptr<events::Event>& event)
{
    impl(client).stopCloseWaitTimer();
    Base::leave(client, event);
}

void WaitOffloadSocketClosed::closeRemotely(Client& client, const Status& status, const TypedPayloadPtr&)
{
    PW_LOG(warning) << "Server has already set up disconnect procedure";
    endUnansweredClose(client, status);
}

// The server has not closed the socket after its close: the client closes it, and the transport's
// report of the close leads on to the reconnect. Without a transport nothing will report, and the
// client goes on at once.
void WaitOffloadSocketClosed::closeWaitTimeout(Client& client)
{
    PW_LOG(warning) << "Offloaded connection has not been closed by the server, closing it";
    if (!client.getTransport()) {
        changeState(client, PellwireStates::Reconnecting, std::make_shared<events::Disconnected>("Offloaded connection closed"));
        return;
    }
    impl(client).disconnect("Offloaded connection not closed by the server");
}

void WaitOffloadSocketClosed::connect(Client& client)
{
    // A connect asked meanwhile stops waiting for the server: Reconnecting arms its back-off timer
    // at once.
    changeState(client, PellwireStates::Reconnecting, std::make_shared<events::Connect>());
}

void WaitOffloadSocketClosed::disconnect(Client& client)
{
    // Disconnecting sends no Close from here; its forced-close timer ends the wait if no
    // disconnected report comes first.
    changeState(client, PellwireStates::Disconnecting, std::make_shared<events::Disconnect>());
}

void WaitOffloadSocketClosed::updateToken(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    // Served once the socket has closed, as the other closing states do.
    saveEvent(client, std::make_shared<events::UpdatePellwireToken>(token, observer));
}

// The client reconnects with the update's token once the socket has closed.
void WaitOffloadSocketClosed::updateUnanswered(Client& client, const std::string& token, const std::shared_ptr<UpdateTokenObserver>& observer)
{
    keepUpdatePending(client, token, observer);
}

void WaitOffloadSocketClosed::disconnected(Client& client, const std::string& reason, TransportError)
{
    // The socket closed as expected: the client reconnects under the back-off.
    changeState(client, PellwireStates::Reconnecting, std::make_shared<events::Disconnected>(reason));
}

}  // namespace states
}  // namespace lumo::pellwire
