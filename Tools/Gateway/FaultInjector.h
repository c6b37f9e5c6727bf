#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "FrameRecord.h"
#include "GatewayCore.h"

namespace lumo::gateway {

/// How often each random fault strikes. Connection faults are chances per open connection per
/// second; the others are chances per event (an upstream request, a reply, a notification).
struct FaultRates
{
    double dropTcp = 0;          ///< TCP connection closed without a websocket close
    double serverClose = 0;      ///< close frame with 308, asking the client to reconnect
    double busy = 0;             ///< upstream request answered 429 or 503 with "Retry-After" instead of served
    double slowReply = 0;        ///< reply held back up to `maxReplyDelay`
    double lostReply = 0;        ///< reply never sent
    double slowNotification = 0;  ///< the connection's notifications held back, in order, up to `maxNotificationDelay`
    double lostContextReply = 0;  ///< answer to a notification-context put never sent (the context is taken)
    double slowContextReply = 0;  ///< answer to a context put held back up to `maxContextReplyDelay`
    std::chrono::milliseconds maxReplyDelay{1500};
    std::chrono::milliseconds maxContextReplyDelay{1500};
    std::chrono::milliseconds maxNotificationDelay{1500};
    /// The least a held-back notification waits, as on a congested network that delivers late but
    /// never early; a greater `maxNotificationDelay` draws between the two.
    std::chrono::milliseconds minNotificationDelay{0};
    /// Only upstream requests whose path starts with this get `busy`, `slowReply` and `lostReply`.
    std::string upstreamPrefix = "/v";
};

/// What the injector has done so far.
struct FaultCounts
{
    long long dropTcp = 0;
    long long serverClose = 0;
    long long busy = 0;
    long long slowReply = 0;
    long long lostReply = 0;
    long long slowNotification = 0;
    long long lostContextReply = 0;
    long long slowContextReply = 0;
    long long total() const
    {
        return dropTcp + serverClose + busy + slowReply + lostReply + slowNotification + lostContextReply + slowContextReply;
    }
};

/// Random faults of the gateway, drawn from one seeded generator: the same seed draws the same
/// sequence of choices (which event each choice meets depends on the timing of the run).
///
/// The gateway consults it for every upstream request, reply and notification; connection faults
/// are drawn on a timer of the gateway's thread. Everything runs on the gateway's thread except
/// `counts`, `waitForCounts` and `stop`, which may be called from any thread. After `stop` it
/// injects nothing more; replies and notifications already held back still go out when their
/// delay ends.
class FaultInjector : public std::enable_shared_from_this<FaultInjector>
{
public:
    static constexpr std::chrono::milliseconds TICK{100};

    FaultInjector(std::uint64_t seed, FaultRates rates);

    /// Starts the connection faults' timer on `core`.
    void start(const std::shared_ptr<GatewayCore>& core);
    void stop() { active_ = false; }
    bool active() const { return active_; }
    FaultCounts counts() const;
    /// Waits until the counts satisfy `reached`, at most `limit` (a bound against a hang): the
    /// gateway decides a fault on its own thread, after the call that caused it has returned, so
    /// a test waits for the fault itself before it looks for its effect.
    bool waitForCounts(const std::function<bool(const FaultCounts&)>& reached,
                       std::chrono::milliseconds limit = std::chrono::minutes(1)) const;

    /// A 429 or 503 answer to send instead of serving the request, or nothing.
    std::optional<UpstreamResponse> answerInstead(const UpstreamRequest& request);
    /// What happens to the reply to an upstream request at `path`.
    std::optional<ReplyFault> replyFault(const std::string& path);
    /// What happens to the answer to a notification-context put.
    std::optional<ReplyFault> contextReplyFault();
    /// How long to hold back a notification that finds none held; zero for none.
    std::chrono::milliseconds notificationDelay();

private:
    void tick(const std::weak_ptr<GatewayCore>& core);
    bool chance(double probability);
    std::chrono::milliseconds upTo(std::chrono::milliseconds limit, std::chrono::milliseconds least = {});
    bool upstream(const std::string& path) const;
    /// A reply lost with chance `lost`, else late (up to `maxDelay`) with chance `slow`, counted in
    /// `lostCount` or `slowCount` (members of `counts_`).
    std::optional<ReplyFault> lostOrLate(double lost, double slow, std::chrono::milliseconds maxDelay,
                                         long long& lostCount, long long& slowCount);

    const FaultRates rates_;
    std::atomic<bool> active_{true};
    mutable std::mutex mutex_;  // the generator and the counts
    mutable std::condition_variable counted_;  // a count went up
    std::mt19937_64 random_;
    FaultCounts counts_;
};

}  // namespace lumo::gateway
