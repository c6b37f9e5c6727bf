#import "OperationAnswer.h"

#import "Dispatch.h"
#import "Retained.h"

#include "Common/ErrorInfo.h"
#include "Sync/SyncErrors.h"

namespace lumo::platform {

OperationAnswer::OperationAnswer(id block, bool withValue)
    : block_(block ? Block_copy(block) : nil)
    , withValue_(withValue)
{
}

OperationAnswer::~OperationAnswer()
{
    if (block_ && !answered_)
    {
        AutoreleasePoolScope pool;
        answer([ZELResult resultWithErrorInfo:lumo::TErrorInfo(0, lumo::SyncError::TERMINATED,
                                                               lumo::SyncError::TERMINATED_MESSAGE)],
               nil);
    }
    if (block_)
        Block_release(block_);
}

void OperationAnswer::answer(ZELResult* result, id value)
{
    if (!block_ || answered_.exchange(true))
        return;
    // The block is copied for the queued call: this object may be gone by the time it runs.
    id block = Block_copy(block_);
    Retained<ZELResult*> heldResult(result);
    Retained<id> heldValue(value);
    const bool withValue = withValue_;
    dispatch_async(dispatch_get_main_queue(), ^{
        if (withValue)
            ((void (^)(ZELResult*, id))block)(heldResult.get(), heldValue.get());
        else
            ((void (^)(ZELResult*))block)(heldResult.get());
        Block_release(block);
    });
}

void OperationAnswer::answerUnspecified()
{
    AutoreleasePoolScope pool;
    answer([ZELResult resultWithUnspecifiedError], nil);
}

}  // namespace lumo::platform
