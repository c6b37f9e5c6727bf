/*
 * Acts as the subscription service for the local gateway. On the gateway's thread, handle answers
 * each request to PATH, records it, updates each connection's subscribed objects and schedules
 * replayed events and confirmations. publish stores events per object and pushes them to
 * subscribed connections. All shared state sits under one mutex, and sending happens outside it
 * through sendTo, which delivers on every context a connection has for the sync event type. Faults
 * queued by the setters are consumed by takeFault, one per establish record. replaying_ holds back
 * events published while a connection's immediate answers are still queued, so that they arrive
 * after the replay.
 */
#include "SubscriptionService.h"

#include <algorithm>

#include "Gateway.h"

namespace lumo::gateway {

namespace {

// Once any of these is published for a SID, the SID stays in removed_, and every later establish
// for it fails with 404.
bool isRemoval(const std::string& eventType)
{
    return eventType == "document_removed" || eventType == "list_removed" || eventType == "map_removed" ||
           eventType == "stream_removed";
}

}  // namespace

void SubscriptionService::install(Gateway& gateway)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock because handle reads gateway_ under the same lock.
        gateway_ = &gateway;
    }
    gateway.route(PATH, [this](const UpstreamRequest& request, Connection& connection) {
        return handle(request, connection);
    });
}

void SubscriptionService::setReply(SubscriptionReply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = reply;
}

long long SubscriptionService::publish(const std::string& sid, const std::string& eventType, nlohmann::json event,
                                        std::optional<long long> eventId)
{
    std::vector<std::shared_ptr<Connection>> receivers;
    long long id;
    nlohmann::json notification;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& stored = events_[sid];
        // An explicit id wins; otherwise the id is one above the object's last. For example, with
        // stored ids 1 and 2 the next is 3, and after an explicit 7 the next is 8.
        id = eventId ? *eventId : (stored.empty() ? 1 : stored.back().id + 1);
        event["event_id"] = id;
        stored.push_back(Published{id, eventType, event});
        if (isRemoval(eventType))
            removed_.insert(sid);
        notification = {{"event_type", eventType}, {"event", event}};
        // A connection in the middle of a replay gets the notification appended to its held-back
        // list. Otherwise a connection whose weak pointer no longer locks is skipped.
        for (const auto& [number, sids] : subscribed_)
            if (sids.count(sid) > 0)
            {
                // Behind a replay still to be sent, so that the connection hears the events in order.
                const auto replaying = replaying_.find(number);
                if (replaying != replaying_.end())
                    replaying->second.later.push_back(notification);
                else if (auto connection = connections_[number].lock())
                    receivers.push_back(connection);
            }
    }
    // Sent after the lock is released because sendTo may take mutex_ itself to count drops, and
    // std::mutex is not recursive.
    for (const auto& connection : receivers)
        sendTo(*connection, notification);
    return id;
}

void SubscriptionService::delayConfirmations(std::chrono::milliseconds delay, int count, int connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of 0 adds nothing. A negative count never reaches zero in takeFault, so such a fault
    // lasts until clearFaults. Only delay faults can target a single connection; the others apply
    // to any connection.
    if (count != 0)
        faults_.push_back(Fault{Fault::Kind::Delay, delay, {}, count, connection});
}

void SubscriptionService::dropConfirmations(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 0)
        faults_.push_back(Fault{Fault::Kind::Drop, {}, {}, count});
}

void SubscriptionService::failConfirmations(int count, nlohmann::json error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 0)
        faults_.push_back(Fault{Fault::Kind::Fail, {}, std::move(error), count});
}

void SubscriptionService::interruptConfirmations(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 0)
        faults_.push_back(Fault{Fault::Kind::Interrupt, {}, {}, count});
}

void SubscriptionService::failRequests(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter is replaced, not added to; a negative value fails every request until
    // clearFaults.
    failedRequests_ = count;
}

void SubscriptionService::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    failedRequests_ = 0;
}

std::vector<SubscriptionRequest> SubscriptionService::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool SubscriptionService::cancelSent(const std::string& sid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Every request is kept, unreadable ones too: nothing here may assume a member's type.
    for (const auto& request : requests_)
    {
        const auto& body = request.body;
        // The object check comes first because value() is only usable on an object. A missing
        // action reads as null and so is not "cancel".
        if (!body.is_object() || body.value("action", nlohmann::json()) != "cancel")
            continue;
        const auto records = body.value("requests", nlohmann::json::array());
        if (!records.is_array())
            continue;
        for (const auto& record : records)
            if (record.is_object() && record.value("object_sid", nlohmann::json()) == sid)
                return true;
    }
    return false;
}

bool SubscriptionService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // changed_ is notified for every recorded request, unreadable or failed ones included. At the
    // timeout, wait_for returns the predicate's current value.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::set<std::string> SubscriptionService::subscribed(int connection) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = subscribed_.find(connection);
    return found == subscribed_.end() ? std::set<std::string>() : found->second;
}

std::vector<nlohmann::json> SubscriptionService::published(const std::string& sid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<nlohmann::json> out;
    const auto found = events_.find(sid);
    if (found != events_.end())
        for (const auto& event : found->second)
            out.push_back({{"event_type", event.type}, {"event", event.event}});
    return out;
}

// Called with mutex_ already held by handle. It takes the first matching fault in the order added
// and returns a copy made before the count-down. A positive count is erased when it reaches 0; a
// negative one stays.
std::optional<SubscriptionService::Fault> SubscriptionService::takeFault(int connection)
{
    const auto found = std::find_if(faults_.begin(), faults_.end(), [connection](const Fault& fault) {
        return fault.connection == 0 || fault.connection == connection;
    });
    if (found == faults_.end())
        return std::nullopt;
    Fault fault = *found;
    if (found->remaining > 0 && --found->remaining == 0)
        faults_.erase(found);
    return fault;
}

std::size_t SubscriptionService::undelivered() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return undelivered_;
}

void SubscriptionService::sendTo(Connection& connection, const nlohmann::json& notification)
{
    // A connection with no context for the sync type loses the notification. It is counted as
    // undelivered only while the connection is still open.
    const auto contexts = connection.contextsFor(SYNC_EVENT_TYPE);
    if (contexts.empty() && connection.isOpen())
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++undelivered_;
    }
    for (const auto& ctxId : contexts)
        connection.sendNotification(ctxId, SYNC_EVENT_TYPE, notification.dump());
}

UpstreamResponse SubscriptionService::handle(const UpstreamRequest& request, Connection& connection)
{
    // Malformed JSON becomes a discarded value, which fails the readability check but is still
    // recorded below.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    const bool readable = body.is_object() && body.contains("action") && body["action"].is_string() &&
                          body.contains("correlation_id") && body["correlation_id"].is_number_integer() &&
                          body.contains("requests") && body["requests"].is_array();
    // Sent in order, after the reply: (delay, notification) pairs.
    std::vector<std::pair<std::chrono::milliseconds, nlohmann::json>> sends;
    UpstreamResponse response;
    Gateway* gateway;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gateway = gateway_;
        // Recorded and announced before any check, so requests() and waitForRequests include
        // unreadable and failed requests.
        requests_.push_back(SubscriptionRequest{connection.number(), body});
        connections_[connection.number()] = connection.weak_from_this();
        changed_.notify_all();
        if (!readable)
            return UpstreamResponse::error(400, "Bad Request", 20400, "Unreadable subscription request");
        // Checked after recording. A positive count goes down by one, and a negative one fails
        // every request.
        if (failedRequests_ != 0)
        {
            if (failedRequests_ > 0)
                --failedRequests_;
            return UpstreamResponse::error(500, "Internal Server Error", 20500, "Subscription service failed");
        }
        nlohmann::json answer = nlohmann::json::object();
        if (reply_.estimatedDeliveryMs)
            answer["estimated_delivery_in_ms"] = *reply_.estimatedDeliveryMs;
        if (reply_.maxBatchSize)
            answer["max_batch_size"] = *reply_.maxBatchSize;
        if (reply_.ttlSeconds)
            answer["ttl_in_s"] = *reply_.ttlSeconds;
        response.body = answer.dump();

        // Any action other than "establish" is handled as a cancel.
        const bool establish = body["action"] == "establish";
        const auto correlationId = body["correlation_id"];
        auto& subscribed = subscribed_[connection.number()];
        for (const auto& record : body["requests"])
        {
            // Records without a string "object_sid" are skipped without any answer.
            if (!record.is_object() || !record.contains("object_sid") || !record["object_sid"].is_string())
                continue;
            const std::string sid = record["object_sid"];
            const std::string type = record.value("object_type", "");
            if (!establish)
            {
                subscribed.erase(sid);
                sends.push_back({std::chrono::milliseconds(0),
                                 {{"event_type", "subscription_canceled"},
                                  {"correlation_id", correlationId},
                                  {"event", {{"object_sid", sid}}}}});
                continue;
            }
            // The removal answer comes before takeFault, so no fault is consumed for it.
            if (removed_.count(sid) > 0)
            {
                subscribed.erase(sid);
                sends.push_back({std::chrono::milliseconds(0),
                                 {{"event_type", "subscription_failed"},
                                  {"correlation_id", correlationId},
                                  {"event",
                                   {{"object_sid", sid},
                                    {"error", {{"status", 404}, {"code", 54100}, {"message", "Object not found"}}}}}}});
                continue;
            }
            // One fault is taken per establish record, stream records included, before the type is
            // looked at.
            const auto fault = takeFault(connection.number());
            if (type != "stream")
            {
                // Ids start at 1, so the default of 0 replays every stored event; with ids 1 to 3
                // and "last_event_id" 2, only event 3 is replayed.
                const long long last = record.value("last_event_id", 0LL);
                for (const auto& published : events_[sid])
                    if (published.id > last)
                        sends.push_back({std::chrono::milliseconds(0),
                                         {{"event_type", published.type},
                                          {"correlation_id", correlationId},
                                          {"event", published.event}}});
            }
            nlohmann::json confirmation{{"event_type", "subscription_established"},
                                        {"correlation_id", correlationId},
                                        {"event", {{"object_sid", sid}, {"replay_status", "completed"}}}};
            std::chrono::milliseconds delay{0};
            // A dropped confirmation still subscribes the object, and the replayed events queued
            // above are still sent.
            if (fault && fault->kind == Fault::Kind::Drop)
            {
                subscribed.insert(sid);
                continue;
            }
            // A fail or interrupt fault leaves the object unsubscribed but keeps the replayed
            // events.
            if (fault && fault->kind == Fault::Kind::Fail)
                confirmation = {{"event_type", "subscription_failed"},
                                {"correlation_id", correlationId},
                                {"event", {{"object_sid", sid}, {"error", fault->error}}}};
            else if (fault && fault->kind == Fault::Kind::Interrupt)
                confirmation["event"]["replay_status"] = "interrupted";
            else
            {
                // With a delay fault, the object is subscribed at once and only the confirmation
                // is late, so replays and live events can reach the client before it.
                if (fault)
                    delay = fault->delay;
                subscribed.insert(sid);
            }
            sends.push_back({delay, confirmation});
        }
        // One pending count per request that has zero-delay sends. It is matched by the single
        // decrement in the zero-delay task below, and until it drops to 0, publish holds this
        // connection's events back.
        if (gateway && std::any_of(sends.begin(), sends.end(), [](const auto& send) { return send.first.count() == 0; }))
            ++replaying_[connection.number()].pending;
    }
    if (gateway && !sends.empty())
    {
        // A timer's task runs after this handler has returned and its reply is queued.
        auto target = connection.shared_from_this();
        std::vector<nlohmann::json> now;
        for (auto& send : sends)
            if (send.first.count() > 0)
                gateway->after(send.first, [this, target, notification = send.second] { sendTo(*target, notification); });
            else
                now.push_back(std::move(send.second));
        if (!now.empty())
        {
            // All immediate answers go out in order from one task. When the connection's last
            // pending request finishes, the held-back events are taken and sent after them.
            gateway->after(std::chrono::milliseconds(0), [this, target, now] {
                std::vector<nlohmann::json> later;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The entry exists, because handle incremented it before scheduling this task.
                    auto& replaying = replaying_[target->number()];
                    if (--replaying.pending == 0)
                    {
                        later = std::move(replaying.later);
                        replaying_.erase(target->number());
                    }
                }
                for (const auto& notification : now)
                    sendTo(*target, notification);
                for (const auto& notification : later)
                    sendTo(*target, notification);
            });
        }
    }
    return response;
}

}  // namespace lumo::gateway
