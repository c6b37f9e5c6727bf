/*
 * Draws the gateway's random faults from one seeded generator and counts each fault it injects. A
 * timer on the gateway's thread calls `tick` every `TICK` and turns the per-second connection
 * rates into per-tick chances. The gateway's request, reply and notification paths ask
 * `answerInstead`, `replyFault`, `contextReplyFault` and `notificationDelay` once per event. One
 * mutex guards the generator and the counts together, and every count that goes up wakes
 * `waitForCounts`. Once `active_` is cleared, these calls inject nothing and `tick` stops
 * scheduling itself.
 */
#include "FaultInjector.h"

#include "Connection.h"

namespace lumo::gateway {

FaultInjector::FaultInjector(std::uint64_t seed, FaultRates rates) : rates_(std::move(rates)), random_(seed) {}

void FaultInjector::start(const std::shared_ptr<GatewayCore>& core)
{
    std::weak_ptr<GatewayCore> weak = core;
    // The timer's task holds the injector by shared pointer but the core only weakly, so a pending
    // tick keeps the injector alive without keeping a stopped core alive.
    core->after(TICK, [self = shared_from_this(), weak] { self->tick(weak); });
}

FaultCounts FaultInjector::counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

bool FaultInjector::waitForCounts(const std::function<bool(const FaultCounts&)>& reached,
                                  std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock before the first wait and after each wake-up, so
    // counts already reached return true at once; false only when `limit` passes first.
    return counted_.wait_for(lock, limit, [&] { return reached(counts_); });
}

bool FaultInjector::chance(double probability)
{
    // A zero or negative rate returns before any draw, so it leaves the sequence of later draws
    // unchanged.
    if (probability <= 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::uniform_real_distribution<double>(0, 1)(random_) < probability;
}

std::chrono::milliseconds FaultInjector::upTo(std::chrono::milliseconds limit, std::chrono::milliseconds least)
{
    // The low end is at least 1 ms, and the high end is raised to the low end when `limit` is
    // smaller, so the range is never empty: limit 0 and least 0 give exactly 1 ms; limit 1500 and
    // least 200 give 200 to 1500 ms.
    const long long low = std::max<long long>(1, least.count());
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::milliseconds(
        std::uniform_int_distribution<long long>(low, std::max<long long>(low, limit.count()))(random_));
}

bool FaultInjector::upstream(const std::string& path) const
{
    // With the default prefix "/v", "/v3/Documents" matches. A path shorter than the prefix
    // compares unequal, and an empty prefix matches every path.
    return path.compare(0, rates_.upstreamPrefix.size(), rates_.upstreamPrefix) == 0;
}

void FaultInjector::tick(const std::weak_ptr<GatewayCore>& weak)
{
    auto core = weak.lock();
    // A stopped injector, or one the gateway no longer uses, draws no more.
    if (!core || !active_ || core->faultInjector().get() != this)
        return;
    // Rates are per second, so each tick's chance is the rate times the tick's length: a `dropTcp`
    // rate of 0.5 with a 100 ms tick gives 0.05 per open connection per tick.
    const double seconds = std::chrono::duration<double>(TICK).count();
    for (const auto& connection : core->connections())
    {
        if (!connection->isOpen())
            continue;
        // A connection gets at most one fault per tick. `serverClose` is drawn only when no drop
        // was drawn, so its chance per tick is a little below its rate.
        if (chance(rates_.dropTcp * seconds))
        {
            connection->dropTcp();
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.dropTcp;
            counted_.notify_all();
        }
        else if (chance(rates_.serverClose * seconds))
        {
            connection->sendClose(308, "Connection has been offloaded", R"({"reason":"offload"})");
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.serverClose;
            counted_.notify_all();
        }
    }
    // The next tick is scheduled only after the live check above, so a stopped or replaced
    // injector ends its own chain of ticks.
    core->after(TICK, [self = shared_from_this(), weak] { self->tick(weak); });
}

std::optional<UpstreamResponse> FaultInjector::answerInstead(const UpstreamRequest& request)
{
    // The chance is drawn only for an active injector and an upstream path, so other requests use
    // up no draws.
    if (!active_ || !upstream(request.path) || !chance(rates_.busy))
        return std::nullopt;
    bool tooMany;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.busy;
        counted_.notify_all();
        // The low bit of one raw draw picks 429 or 503 with even odds, taken under the same lock
        // as the count.
        tooMany = (random_() & 1) == 0;
    }
    auto response = tooMany ? UpstreamResponse::error(429, "Too Many Requests", 20429, "Too many requests")
                            : UpstreamResponse::error(503, "Service Unavailable", 20503, "Service unavailable");
    response.headers.emplace("Retry-After", "1");
    return response;
}

std::optional<ReplyFault> FaultInjector::replyFault(const std::string& path)
{
    if (!active_ || !upstream(path))
        return std::nullopt;
    return lostOrLate(rates_.lostReply, rates_.slowReply, rates_.maxReplyDelay, counts_.lostReply, counts_.slowReply);
}

std::optional<ReplyFault> FaultInjector::contextReplyFault()
{
    if (!active_)
        return std::nullopt;
    return lostOrLate(rates_.lostContextReply, rates_.slowContextReply, rates_.maxContextReplyDelay,
                      counts_.lostContextReply, counts_.slowContextReply);
}

std::optional<ReplyFault> FaultInjector::lostOrLate(double lost, double slow, std::chrono::milliseconds maxDelay,
                                                    long long& lostCount, long long& slowCount)
{
    // Loss is drawn first, and lateness only for a reply that was not lost, so a reply is never
    // both.
    if (chance(lost))
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++lostCount;
        counted_.notify_all();
        return ReplyFault::dropped();
    }
    if (chance(slow))
    {
        // `upTo` takes the mutex itself, so the delay is drawn before locking here; `std::mutex`
        // is not recursive.
        const auto delay = upTo(maxDelay);
        std::lock_guard<std::mutex> lock(mutex_);
        ++slowCount;
        counted_.notify_all();
        return ReplyFault::late(delay);
    }
    return std::nullopt;
}

std::chrono::milliseconds FaultInjector::notificationDelay()
{
    if (!active_ || !chance(rates_.slowNotification))
        return std::chrono::milliseconds(0);
    // With the default least of 0 the delay falls between 1 ms and the maximum; a least above the
    // maximum gives exactly the least.
    const auto delay = upTo(rates_.maxNotificationDelay, rates_.minNotificationDelay);
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.slowNotification;
    counted_.notify_all();
    return delay;
}

}  // namespace lumo::gateway
