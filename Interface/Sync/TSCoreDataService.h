#pragma once

#include <atomic>
#include <memory>

#include "Common/ErrorInfo.h"
#include "Common/Log.h"
#include "HttpTransport/TNHttpResponse.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/TSActivityScheduler.h"
#include "Sync/TSServiceProvider.h"

namespace lumo {

/// The data service of one sync client as its objects see it: runs their activities on its
/// scheduler (which it owns), drains them at shutdown and issues the client's request ids.
class TSCoreDataService : public ITSActivityExecutor, public TLLoggable
{
public:
    TSCoreDataService(std::shared_ptr<ITSServiceProvider> services, std::shared_ptr<ITSEntityInstanceObserver> observer,
                      std::shared_ptr<TSActivityScheduler> scheduler);
    ~TSCoreDataService() override;

    void executeActivity(const std::shared_ptr<TSCoreDataActivity>& activity) override;
    bool waitActivitiesCompleted(int timeoutMs) override;
    bool hasShutDown() const override { return _scheduler->hasShutDown(); }
    std::shared_ptr<ITSJsonParser> getJsonParser() const override;
    std::shared_ptr<ITSEntityInstanceObserver> getObserver() const override;
    std::shared_ptr<ITSCoreDataActivityContext> getContext() const override;
    int generateNewRequestID() override;
    std::weak_ptr<AbstractExecutor> getExecutor() const override;

    /// The error a failed answer stands for: its status with the "code" and "message" of its
    /// JSON error body, or code 0 and the fixed text of the status when the body has none
    /// (logging a warning when a body was there but unreadable). `parser` may be empty.
    static TErrorInfo httpResponseToClientError(const std::shared_ptr<ITSJsonParser>& parser,
                                                const std::shared_ptr<TNHttpResponse>& response);
    /// The fixed text of an HTTP status ("Unknown service error" for any status not listed).
    static const char* statusMessage(std::uint32_t status);

private:
    const std::shared_ptr<ITSServiceProvider> _services;
    const std::shared_ptr<ITSEntityInstanceObserver> _observer;
    const std::shared_ptr<TSActivityScheduler> _scheduler;
    std::atomic<int> _requestIds{0};
};

}  // namespace lumo
