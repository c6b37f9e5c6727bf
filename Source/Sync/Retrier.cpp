#include "Sync/Retrier.h"

#include <cmath>

#include "Common/Log.h"

namespace lumo {

namespace {

std::uint32_t randomSeed()
{
    std::uint32_t value = 0;
    try {
        std::random_device device("/dev/urandom");
        value = device();
    } catch (const std::exception&) {
        // No system random source: jitter still works, only from a fixed start.
    }
    value %= 2147483647u;
    return value == 0 ? 1 : value;
}

}  // namespace

#define RETRIER_LOG TLPlainLogLineHelper(TLLogLevel::trace)("Retrier", 0)

Retrier::Retrier() = default;

void Retrier::startRetryableOperation(optional<std::int64_t> startedAt)
{
    {
        // Waits for an ending under way, whose cancel would otherwise disarm this operation's
        // first attempt and whose cleared start time would lift its time limit.
        std::lock_guard<std::mutex> lock(operationMutex);
        if (active.exchange(true)) {
            return;
        }
        attemptCount.store(0);
        RETRIER_LOG << "Starting retryable operation";
        startTime = startedAt ? *startedAt : timestamp();
    }
    scheduleNext();
}

bool Retrier::pastTimeLimit()
{
    const std::int64_t started = startTime.load();
    return maxRetryTime > 0 && active.load() && timestamp() - started > maxRetryTime;
}

void Retrier::scheduleNext(optional<std::chrono::milliseconds> delay)
{
    const std::uint64_t n = attemptCount.fetch_add(1);
    RETRIER_LOG << "nextDelay count " << n;

    std::int64_t d = 0;
    if (delay) {
        previousDelay = 0;
        currentDelay = delay->count();
        d = currentDelay;
        RETRIER_LOG << "nextDelay(overridden) " << d;
    } else if (n == 1) {
        currentDelay = firstDelay;
        d = currentDelay;
        RETRIER_LOG << "nextDelay(first) " << d;
    } else if (n == 0) {
        d = initialDelay;
        RETRIER_LOG << "nextDelay(initial) " << d;
    } else {
        if (currentDelay < maxDelay) {
            std::int64_t next = 0;
            if (growth == Growth::Fibonacci) {
                next = currentDelay + previousDelay;
                previousDelay = currentDelay;
            } else {
                // 2 to the power n - 1; only reached while the delay is below its cap, which the
                // settings in use reach long before the factor could overflow.
                const auto factor = static_cast<std::int32_t>(std::ceil(std::pow(2.0, static_cast<double>(n - 1))));
                next = static_cast<std::int64_t>(factor) * firstDelay;
            }
            currentDelay = next < maxDelay ? next : maxDelay;
        }
        d = currentDelay;
        RETRIER_LOG << "nextDelay " << d;
    }

    if (maxAttempts != 0 && n + 1 > maxAttempts) {
        RETRIER_LOG << "failing due max attempts count " << maxAttempts << " reached";
        fail(TSharedError::RetryExceeded, MAX_ATTEMPTS_REACHED);
        return;
    }

    if (jitterFactor > 0) {
        const float jitter = jitterFactor * static_cast<float>(d);
        const auto lo = static_cast<std::int32_t>(-jitter);
        const auto hi = static_cast<std::int32_t>(jitter);
        std::int32_t offset = lo;
        if (lo != hi) {
            // Seeded at the first delay that needs it: most operations succeed at their first
            // attempt, which is due at once, and never open the system's random source.
            if (!randomSeeded) {
                randomEngine.seed(randomSeed());
                randomSeeded = true;
            }
            offset = std::uniform_int_distribution<std::int32_t>(lo, hi)(randomEngine);
        }
        d += offset;
    }

    // Not the first attempt: an operation started late would otherwise end inside its start.
    if (n > 0 && maxRetryTime > 0 && timestamp() + d - startTime > maxRetryTime) {
        RETRIER_LOG << "failing due max attempts time " << maxRetryTime << " reached";
        fail(TSharedError::Timeout, TIME_IS_EXCEEDED);
        return;
    }

    RETRIER_LOG << "actual delay " << d;
    retryOperation(std::chrono::milliseconds(d));
}

void Retrier::cancelRetryableOperation()
{
    fail(TSharedError::Cancelled, CANCELLED_BY_USER);
}

void Retrier::finishRetryableOperation()
{
    if (!abandonRetryableOperation()) {
        return;
    }
    retrierSucceeded();
}

bool Retrier::abandonRetryableOperation()
{
    // One step: a start on another thread sees either the running operation or an idle retrier
    // with no timer armed and no start time left.
    std::lock_guard<std::mutex> lock(operationMutex);
    if (!active.load()) {
        return false;
    }
    cancelRetrier();
    startTime = 0;
    active.store(false);
    return true;
}

void Retrier::fail(TSharedError error, const char* message)
{
    // Only the call that turns the operation off reports its end: a cancel racing a give-up or
    // a success must not report a second time.
    if (!abandonRetryableOperation()) {
        return;
    }
    retrierFailed(error, message);
}

}  // namespace lumo
