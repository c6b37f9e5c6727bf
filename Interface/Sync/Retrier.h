#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "Common/OperationResult.h"
#include "Common/TOptional.h"

namespace lumo {

/// Back-off planning for an operation that may take several attempts.
///
/// The retrier owns no clock and no timer: the deriving class supplies both, performs the
/// attempts and reacts to the end of the operation through the pure virtual operations. It
/// decides when the next attempt runs (initial, first and grown delays, with jitter) and when
/// the operation gives up (attempt limit, time limit).
///
/// Expected use: `startRetryableOperation()` to begin; the owner's timer calls `retrierAttempt()`;
/// after a failed attempt the owner calls `scheduleNext()` while `isActive()`; after a successful
/// one `finishRetryableOperation()`. `cancelRetryableOperation()` ends it as cancelled.
///
/// Threads: of several calls that start an operation exactly one starts it, and of several calls
/// that end it (success, give-up, cancel) exactly one reports: the one that turns `active` off.
/// Starting and ending are each one locked step (the end cancels the owner's timer and clears the
/// start time before `active` turns off), so a start racing an end keeps its timer. The delay
/// fields are not locked: the attempts of one operation follow each other. The owner is idle
/// again when its `retrierSucceeded` or `retrierFailed` runs and may start a new operation from
/// inside it.
class Retrier
{
public:
    enum class Growth : std::int32_t
    {
        Exponential = 0,
        Fibonacci = 1,  ///< every other value grows exponentially
    };

    Retrier();

    /// Starts an operation unless one is running (then nothing changes). Its time counts from
    /// `startedAt` (the owner's clock) when given: an operation whose work waited before it could
    /// start has only what is left of its time. The first attempt is planned all the same (the
    /// time limit holds from the second on), so that no start ends its operation inside itself; an
    /// owner that starts late asks `pastTimeLimit()` when that attempt comes.
    void startRetryableOperation(optional<std::int64_t> startedAt = {});
    /// Plans the next attempt of the running operation; `delay` overrides the computed delay
    /// (jitter and the time limit still apply).
    void scheduleNext(optional<std::chrono::milliseconds> delay = {});
    /// Ends a running operation as cancelled (`TSharedError::Cancelled`); nothing when idle.
    void cancelRetryableOperation();
    /// Ends a running operation as successful; nothing when idle.
    void finishRetryableOperation();

    bool isActive() const { return active.load(); }
    /// Whether the running operation's time limit has passed by now.
    bool pastTimeLimit();
    std::uint64_t attempts() const { return attemptCount.load(); }

    // Settings; the owner sets them right after construction.
    std::int64_t initialDelay = 0;     ///< ms before the first attempt
    std::int64_t firstDelay = 100;     ///< ms before the second attempt; base of the growth
    std::int64_t maxDelay = 2000;      ///< cap of a grown delay, ms
    float jitterFactor = 0;            ///< relative jitter; 0 or less: none
    std::uint64_t maxAttempts = 0;     ///< attempts per operation; 0: no limit
    std::int64_t maxRetryTime = 15000;  ///< ms from the start to the planned start of a later attempt; 0 or less: no limit
    Growth growth = Growth::Fibonacci;

protected:
    // Deliberately no virtual destructor here: owners are held through their own type.
    ~Retrier() = default;

    /// Current time of the owner's clock, ms.
    virtual std::int64_t timestamp() = 0;
    virtual void retrierSucceeded() = 0;
    virtual void retrierFailed(TSharedError error, const std::string& message) = 0;
    /// Performs one attempt now.
    virtual void retrierAttempt() = 0;
    /// Arms the owner's timer so that `retrierAttempt` runs after `delay`.
    virtual void retryOperation(std::chrono::milliseconds delay) = 0;
    /// Cancels the owner's armed timer.
    virtual void cancelRetrier() = 0;

    /// Ends a running operation without reporting: for an owner that has reported its end by
    /// other means. True when this call turned `active` off.
    bool abandonRetryableOperation();

private:
    void fail(TSharedError error, const char* message);

    /// Atomic: a cancel on the shutting-down thread clears it while an attempt's outcome may be
    /// planning the next one.
    std::atomic<std::int64_t> startTime{0};
    std::int64_t currentDelay = 0;
    std::int64_t previousDelay = 0;
    std::minstd_rand randomEngine;
    bool randomSeeded = false;
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> attemptCount{0};
    /// Makes a start and an ending each one step. Held while `timestamp` and `cancelRetrier` run,
    /// never while the end is reported.
    std::mutex operationMutex;
};

}  // namespace lumo
