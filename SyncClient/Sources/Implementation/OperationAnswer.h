#pragma once

#import "AutoreleasePool.h"
#import "ZELResult.h"

#include "Common/TFuture.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace lumo::platform {

/// The one answer of an asynchronous operation to the application's completion block, queued on
/// the main queue and never run inside the call that answers.
///
/// Whatever happens to the operation, the block runs once: with the first answer given; with
/// "An unspecified error occurred." (1400) when the core's future fails instead of answering; and
/// with "Client has terminated already" (1403) when the last holder lets go without an answer, as
/// when the core drops an operation it will never carry out, or when the answer was left to a
/// pool that the client's shutdown stopped before it ran it. A nil block is never called.
/// Any thread.
class OperationAnswer
{
public:
    /// `block` takes the result alone (`withValue` false) or the result and one object.
    OperationAnswer(id block, bool withValue);
    ~OperationAnswer();
    OperationAnswer(const OperationAnswer&) = delete;
    OperationAnswer& operator=(const OperationAnswer&) = delete;

    /// The first call queues the block with `result` and `value` (retained until it has run);
    /// later calls do nothing.
    void answer(ZELResult* result, id value);
    /// As `answer`, taking over one reference to `value`, for a value that the application keeps
    /// `companion` alive for only as long as it keeps the value (an opened object's wrapper and its
    /// delegate, which a callback can reach through the wrapper): `companion` is retained with it
    /// and given back after it, once the block has run. The calling thread keeps nothing of either.
    void answerTaking(ZELResult* result, id value, id companion);
    void answerUnspecified();
    /// The answer to a core future that failed with `failure`: 1403 for a continuation that the
    /// stopped pool never ran, else the unspecified error.
    void answerFailure(const std::exception_ptr& failure);

private:
    // The copied block, released with the last holder. Held through a shared pointer rather than
    // the blocks runtime's own count, so that the sanitizers see the release that precedes the free.
    std::shared_ptr<void> block_;
    const bool withValue_;
    std::atomic<bool> answered_{false};
};

/// Answers with the core's `outcome`: a `ZELResult` from its error record alone (an empty record is
/// success, whatever the success flag says), and on success the value `convert(outcome)` makes
/// (nil for operations without one). A success whose conversion yields nil answers the unspecified
/// error when `valueRequired`. Runs in an autorelease pool of its own.
template <typename R, typename Convert>
void answerWithOutcome(OperationAnswer& answer, const R& outcome, bool valueRequired, const Convert& convert)
{
    AutoreleasePoolScope pool;
    ZELResult* result = [ZELResult resultWithErrorInfo:outcome.error];
    if (![result isSuccessful])
    {
        answer.answer(result, nil);
        return;
    }
    id value = convert(outcome);
    if (!value && valueRequired)
        answer.answerUnspecified();
    else
        answer.answer(result, value);
}

/// A callable that answers as `answerWithOutcome` with each core result it is given.
template <typename R, typename Convert>
std::function<void(R)> outcomeCallback(std::shared_ptr<OperationAnswer> answer, bool valueRequired, Convert convert)
{
    return [answer = std::move(answer), valueRequired, convert](R outcome) {
        answerWithOutcome(*answer, outcome, valueRequired, convert);
    };
}

/// Hangs `answer` on `future` (its single continuation): a result answers as `answerWithOutcome`,
/// a failed future with the unspecified error. Runs where the core settles the future.
template <typename R, typename Convert>
void answerWhenSettled(const lumo::future<R>& future, const std::shared_ptr<OperationAnswer>& answer,
                       bool valueRequired, Convert convert)
{
    future.then(outcomeCallback<R>(answer, valueRequired, std::move(convert)),
                [answer](const std::exception_ptr& failure) { answer->answerFailure(failure); });
}

/// No value: for operations that answer with the result alone.
struct NoValue
{
    template <typename R>
    id operator()(const R&) const
    {
        return nil;
    }
};

/// A core operation's future answered to a completion that takes the result alone.
template <typename R>
void answerResult(const lumo::future<R>& future, id completion)
{
    answerWhenSettled(future, std::make_shared<OperationAnswer>(completion, false), false, NoValue());
}

/// A core operation's future answered to a completion that takes the result and the value
/// `convert` makes; see `answerWithOutcome` for `valueRequired`.
template <typename R, typename Convert>
void answerValue(const lumo::future<R>& future, id completion, bool valueRequired, Convert convert)
{
    answerWhenSettled(future, std::make_shared<OperationAnswer>(completion, true), valueRequired, std::move(convert));
}

/// The callable of a result adapter: answers a completion that takes the result and a value.
template <typename R, typename Convert>
std::function<void(R)> valueCallback(id completion, bool valueRequired, Convert convert)
{
    return outcomeCallback<R>(std::make_shared<OperationAnswer>(completion, true), valueRequired, std::move(convert));
}

/// Answers a completion that takes the result and a value with "No options specified" (1400).
void answerMissingOptions(id completion);

/// An application's ttl as the core takes it: the same 32 bits, so 4294967295 arrives as -1.
inline std::int32_t ttlBits(std::uint32_t ttl)
{
    return static_cast<std::int32_t>(ttl);
}

/// The record of a metadata object; an empty pointer for nil.
template <typename Metadata>
auto metadataOf(Metadata* metadata) -> decltype(metadata.objectMetadataInternal)
{
    return metadata ? metadata.objectMetadataInternal : nullptr;
}

}  // namespace lumo::platform
