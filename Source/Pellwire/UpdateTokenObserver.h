#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    /// This update replaces `older`, which waited and will never be sent: `older`, and every update
    /// it had replaced, is answered as this one is (at once when this one has been answered).
    void replace(const std::shared_ptr<UpdateTokenObserver>& older);

private:
    void complete(const Result& result);

    OncePromise<Result> promise;
    std::mutex mutex;
    /// The first outcome, once taken; under `mutex`.
    std::optional<Result> outcome;
    /// The updates this one replaced, until it is answered; under `mutex`.
    std::vector<std::shared_ptr<UpdateTokenObserver>> replaced;
};

}  // namespace lumo::pellwire
