#pragma once

#include <memory>

#include "Common/AbstractExecutor.h"
#include "Common/Json.h"
#include "Sync/ITSEntity.h"
#include "Sync/TSActivityScheduler.h"

namespace lumo {

class TSCoreDataActivity;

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
    virtual std::shared_ptr<ITSJsonParser> getJsonParser() const = 0;
    virtual std::shared_ptr<ITSEntityInstanceObserver> getObserver() const = 0;
    virtual std::shared_ptr<ITSCoreDataActivityContext> getContext() const = 0;
    /// 1, 2, 3, ... per client; never repeats.
    virtual int generateNewRequestID() = 0;
    virtual std::weak_ptr<AbstractExecutor> getExecutor() const = 0;
    virtual ~ITSActivityExecutor() = default;
};

}  // namespace lumo
