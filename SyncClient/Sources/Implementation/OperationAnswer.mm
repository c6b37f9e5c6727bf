#import "OperationAnswer.h"

#import "CppExceptionBoundary.h"
#import "Dispatch.h"
#import "Retained.h"

#include "Common/ErrorInfo.h"
#include "Sync/SyncErrors.h"

#include <memory>

namespace lumo::platform {

OperationAnswer::OperationAnswer(id block, bool withValue)
    : block_(block ? std::shared_ptr<void>(static_cast<void*>(Block_copy(block)), [](void* copied) { Block_release(copied); })
                   : nullptr)
    , withValue_(withValue)
{
}

namespace {

ZELResult* terminatedResult()
{
    return [ZELResult resultWithErrorInfo:lumo::TErrorInfo(0, lumo::SyncError::TERMINATED,
                                                           lumo::SyncError::TERMINATED_MESSAGE)];
}

}  // namespace

OperationAnswer::~OperationAnswer()
{
    if (block_ && !answered_)
    {
        AutoreleasePoolScope pool;
        answer(terminatedResult(), nil);
    }
}

void OperationAnswer::answer(ZELResult* result, id value)
{
    answerTaking(result, [value retain], nil);
}

namespace {

/// One queued call of a completion block. Made on the answering thread and destroyed after the
/// call on the main queue, never copied: the value goes before its companion.
struct QueuedAnswer
{
    QueuedAnswer(const QueuedAnswer&) = delete;
    QueuedAnswer& operator=(const QueuedAnswer&) = delete;
    ~QueuedAnswer()
    {
        [value release];
        [companion release];
    }

    // The queued call shares the block: the answer may be gone by the time it runs.
    std::shared_ptr<void> block;
    bool withValue;
    Retained<ZELResult*> result;
    id value;      // one reference, owned
    id companion;  // one reference, owned
};

}  // namespace

void OperationAnswer::answerTaking(ZELResult* result, id value, id companion)
{
    if (!block_ || answered_.exchange(true))
    {
        [value release];
        return;
    }
    auto* queued = new QueuedAnswer{block_, withValue_, Retained<ZELResult*>(result), value, [companion retain]};
    // The block captures only the pointer, so the dispatch layer's copies of it share the one
    // call, which the block's single run makes and destroys.
    dispatch_async(dispatch_get_main_queue(), ^{
        std::unique_ptr<QueuedAnswer> owned(queued);
        id block = static_cast<id>(owned->block.get());
        if (owned->withValue)
            ((void (^)(ZELResult*, id))block)(owned->result.get(), owned->value);
        else
            ((void (^)(ZELResult*))block)(owned->result.get());
    });
}

void OperationAnswer::answerUnspecified()
{
    AutoreleasePoolScope pool;
    answer([ZELResult resultWithUnspecifiedError], nil);
}

void OperationAnswer::answerFailure(const std::exception_ptr& failure)
{
    if (!isDroppedTask(failure))
        return answerUnspecified();
    AutoreleasePoolScope pool;
    answer(terminatedResult(), nil);
}

void answerMissingOptions(id completion)
{
    AutoreleasePoolScope pool;
    OperationAnswer(completion, true).answer([ZELResult resultWithInternalErrorMessage:@"No options specified"], nil);
}

}  // namespace lumo::platform
