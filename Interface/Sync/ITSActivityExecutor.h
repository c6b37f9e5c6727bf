#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "Common/AbstractExecutor.h"
#include "Common/Json.h"
#include "Sync/ITSEntity.h"
#include "Sync/TSActivityScheduler.h"

namespace lumo {

class TSCoreDataActivity;
class ITSCollectionActivityObserver;

/// What objects use to run their data-service activities and to key them.
///
/// Calling order: take a request id from `generateNewRequestID`, build the activity with
/// `getContext()`, `getObserver()` and that id, pass it to `executeActivity`; the activity
/// reports to its object, keyed by the id. Safe from any thread.
class ITSActivityExecutor
{
public:
    virtual void executeActivity(const std::shared_ptr<TSCoreDataActivity>& activity) = 0;
    /// Shutdown: waits out `timeoutMs`, then ends what is left; true.
    virtual bool waitActivitiesCompleted(int timeoutMs) = 0;
    /// True once `waitActivitiesCompleted` has begun: activities executed from then on are
    /// answered 1403 at once, unsent, and objects start no more of their queued operations.
    virtual bool hasShutDown() const = 0;
    virtual std::shared_ptr<ITSJsonParser> getJsonParser() const = 0;
    virtual std::shared_ptr<ITSEntityInstanceObserver> getObserver() const = 0;
    virtual std::shared_ptr<ITSCoreDataActivityContext> getContext() const = 0;
    /// 1, 2, 3, ... per client; never repeats.
    virtual int generateNewRequestID() = 0;
    virtual std::weak_ptr<AbstractExecutor> getExecutor() const = 0;
    virtual ~ITSActivityExecutor() = default;

    /// Runs a new collection activity of class `A` for `entity` (a list or map, which receives
    /// its outcome): `requestId` is set to a fresh id before anything else, so that the caller
    /// holds it even when building the activity throws (as `A`'s constructor does once the pool
    /// is gone).
    template <typename A, typename Entity, typename... Args>
    void submitActivity(const std::weak_ptr<Entity>& entity, int& requestId, Args&&... args)
    {
        submitCallActivity<A>(std::chrono::steady_clock::now(), entity, requestId, std::forward<Args>(args)...);
    }

    /// As `submitActivity`, for a call made at `made`: the activity's retry period counts from
    /// then (`TSCoreDataActivity::countRetryPeriodFrom`).
    template <typename A, typename Entity, typename... Args>
    void submitCallActivity(std::chrono::steady_clock::time_point made, const std::weak_ptr<Entity>& entity,
                            int& requestId, Args&&... args)
    {
        executeActivity(makeCallActivity<A>(made, entity, requestId, std::forward<Args>(args)...));
    }

    /// As `submitCallActivity`, but the activity is handed back, not executed.
    template <typename A, typename Entity, typename... Args>
    std::shared_ptr<A> makeCallActivity(std::chrono::steady_clock::time_point made, const std::weak_ptr<Entity>& entity,
                                        int& requestId, Args&&... args)
    {
        requestId = generateNewRequestID();
        auto context = getContext();
        std::weak_ptr<ITSEntityInstanceObserver> instanceObserver = getObserver();
        std::weak_ptr<ITSCollectionActivityObserver> observer = entity;
        auto activity = std::make_shared<A>(context, std::move(instanceObserver), std::move(observer), requestId,
                                            std::forward<Args>(args)...);
        activity->countRetryPeriodFrom(made);
        return activity;
    }
};

}  // namespace lumo
