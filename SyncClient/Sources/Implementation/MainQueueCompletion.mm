#import "MainQueueCompletion.h"

#import "AutoreleasePool.h"
#import "Dispatch.h"
#import "Retained.h"

#include "Common/ErrorInfo.h"

#include <memory>

namespace lumo::platform {

namespace {

using Completion = void (^)(ZELResult*);

/// The completion's one copy. Shared through a std::shared_ptr, whose count every thread sees,
/// rather than copied block by block across threads.
class CompletionHolder
{
public:
    explicit CompletionHolder(Completion completion)
        : completion_(Block_copy(completion))
    {
    }
    ~CompletionHolder() { Block_release(completion_); }
    CompletionHolder(const CompletionHolder&) = delete;
    CompletionHolder& operator=(const CompletionHolder&) = delete;

    void operator()(ZELResult* result) const { completion_(result); }

private:
    Completion completion_;
};

}  // namespace

std::function<void(const lumo::TErrorInfo&)> completionOnMainQueue(Completion completion)
{
    if (!completion)
        return [](const lumo::TErrorInfo&) {};
    auto holder = std::make_shared<const CompletionHolder>(completion);
    return [holder](const lumo::TErrorInfo& errorInfo) {
        AutoreleasePoolScope pool;
        Retained<ZELResult*> result([ZELResult resultWithErrorInfo:errorInfo]);
        dispatch_async(dispatch_get_main_queue(), ^{
            (*holder)(result.get());
        });
    };
}

}  // namespace lumo::platform
