#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Connection.h"
#include "FrameRecord.h"

namespace lumo::gateway {

class Gateway;

/// What the service answers to every request; an empty member is left out of the reply.
struct SubscriptionReply
{
    std::optional<long long> estimatedDeliveryMs = 10000;
    std::optional<long long> maxBatchSize = 100;
    std::optional<long long> ttlSeconds = 3600;
};

/// A subscription request as the service read it.
struct SubscriptionRequest
{
    int connection = 0;  ///< the number of the connection that sent it
    nlohmann::json body;
};

/// The subscription service behind the local gateway, at "/v4/Subscriptions".
///
/// Every request is answered with the numbers of `reply`. Then each requesting connection is
/// sent, on its context for "orvalo.sync.event", for an establish: the object's published
/// events newer than its "last_event_id" (none for streams), then "subscription_established"
/// ("completed") with the request's correlation id; for a cancel: "subscription_canceled".
/// An establish for an object whose removal was published ("document_removed", "list_removed",
/// "map_removed", "stream_removed") is answered "subscription_failed" with status 404, as the
/// service answers one for an object it no longer has, and replays nothing; faults leave that
/// answer alone.
/// Published object events go only to the connections subscribed to the object. Faults apply
/// to the next `count` confirmations (a negative count: until `clearFaults`). All calls may be
/// made from any thread; the handler runs on the gateway's thread, and what it sends goes out
/// after its reply.
class SubscriptionService
{
public:
    static constexpr const char* PATH = "/v4/Subscriptions";
    static constexpr const char* SYNC_EVENT_TYPE = "orvalo.sync.event";

    /// Routes the path of `gateway` to this service, which must outlive the gateway's use of it.
    void install(Gateway& gateway);

    void setReply(SubscriptionReply reply);

    /// Stores an event of the object `sid` under `eventId` ("event_id" in the event), or, when
    /// none is given, under the next one (one above the object's last, counted from 1), and sends
    /// it to the connections subscribed to the object. A store that numbers its objects' states
    /// itself passes its number, so that replays and its HTTP answers agree; ids of one object
    /// must grow. `event` names the object itself ("document_sid", ...). Returns the event id.
    long long publish(const std::string& sid, const std::string& eventType, nlohmann::json event,
                      std::optional<long long> eventId = std::nullopt);

    // Faults on confirmations.
    /// Sends confirmations `delay` late; with `connection` (its number), only that connection's.
    void delayConfirmations(std::chrono::milliseconds delay, int count = 1, int connection = 0);
    void dropConfirmations(int count = 1);
    /// Answers with "subscription_failed" carrying the error; the object is not subscribed.
    void failConfirmations(int count = 1, nlohmann::json error = {{"status", 403}, {"code", 54007}, {"message", "denied"}});
    /// Answers with "replay_status" "interrupted"; the object is not subscribed.
    void interruptConfirmations(int count = 1);
    /// Answers the next requests with 500 and an error body, confirming nothing.
    void failRequests(int count = 1);
    void clearFaults();

    std::vector<SubscriptionRequest> requests() const;
    /// Whether a request cancelling the subscription of the object `sid` has come.
    bool cancelSent(const std::string& sid) const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    /// Notifications meant for an open connection that had no context for "orvalo.sync.event"
    /// and were therefore dropped.
    std::size_t undelivered() const;
    /// The objects connection `number` is subscribed to.
    std::set<std::string> subscribed(int connection) const;
    /// Every event published for the object `sid`, in order, as notified: {"event_type", "event"}.
    std::vector<nlohmann::json> published(const std::string& sid) const;

private:
    struct Fault
    {
        enum class Kind
        {
            Delay,
            Drop,
            Fail,
            Interrupt,
        } kind;
        std::chrono::milliseconds delay{0};
        nlohmann::json error;
        int remaining;
        int connection = 0;  ///< 0: any connection's
    };
    struct Published
    {
        long long id;
        std::string type;
        nlohmann::json event;
    };

    UpstreamResponse handle(const UpstreamRequest& request, Connection& connection);
    /// The first fault for an establish of that connection, counted down.
    std::optional<Fault> takeFault(int connection);
    void sendTo(Connection& connection, const nlohmann::json& notification);

    Gateway* gateway_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SubscriptionReply reply_;
    std::deque<Fault> faults_;
    int failedRequests_ = 0;
    std::size_t undelivered_ = 0;
    std::vector<SubscriptionRequest> requests_;
    std::map<std::string, std::vector<Published>> events_;
    std::set<std::string> removed_;  // objects whose removal was published
    std::map<int, std::set<std::string>> subscribed_;
    std::map<int, std::weak_ptr<Connection>> connections_;
    // Connections whose establish answer (replayed events, confirmation) is still to be sent, with
    // the events published to them meanwhile, which go out after it.
    struct Replaying
    {
        int pending = 0;
        std::vector<nlohmann::json> later;
    };
    std::map<int, Replaying> replaying_;
};

}  // namespace lumo::gateway
