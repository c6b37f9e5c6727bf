#pragma once

#include <string>

#include "Common/OperationResult.h"
#include "Common/TFuture.h"
#include "Pellwire/IResultObserver.h"
#include "Common/OncePromise.h"

namespace lumo::pellwire {

/// Turns the outcome of a token update into the caller's future: {0, ""} on success, {1, text} on
/// failure, {2, "Cancelled by user"} on cancellation. The promise completes once; later outcomes
/// are ignored, so every path may report without knowing whether another one did.
class UpdateTokenObserver : public IResultObserver
{
public:
    using Result = lumo::TOperationResult<void, lumo::TSharedError>;

    void onFailed(const std::string& text, Error code) override;
    void onCanceled() override;
    void onSuccess();

    lumo::future<Result, std::exception_ptr> getFuture();
    /// True once an outcome was taken.
    bool isCompleted();

private:

    OncePromise<Result> promise;
};

}  // namespace lumo::pellwire
