#import "OperationAnswer.h"

#import "Dispatch.h"
#import "Retained.h"

#include "Common/ErrorInfo.h"
#include "Sync/SyncErrors.h"

namespace lumo::platform {

OperationAnswer::OperationAnswer(id block, bool withValue)
    : block_(block ? std::shared_ptr<void>(static_cast<void*>(Block_copy(block)), [](void* copied) { Block_release(copied); })
                   : nullptr)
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
}

void OperationAnswer::answer(ZELResult* result, id value)
{
    if (!block_ || answered_.exchange(true))
        return;
    // The queued call shares the block: this object may be gone by the time it runs.
    std::shared_ptr<void> heldBlock = block_;
    Retained<ZELResult*> heldResult(result);
    Retained<id> heldValue(value);
    const bool withValue = withValue_;
    dispatch_async(dispatch_get_main_queue(), ^{
        id block = static_cast<id>(heldBlock.get());
        if (withValue)
            ((void (^)(ZELResult*, id))block)(heldResult.get(), heldValue.get());
        else
            ((void (^)(ZELResult*))block)(heldResult.get());
    });
}

void OperationAnswer::answerUnspecified()
{
    AutoreleasePoolScope pool;
    answer([ZELResult resultWithUnspecifiedError], nil);
}

void answerMissingOptions(id completion)
{
    AutoreleasePoolScope pool;
    OperationAnswer(completion, true).answer([ZELResult resultWithInternalErrorMessage:@"No options specified"], nil);
}

}  // namespace lumo::platform
