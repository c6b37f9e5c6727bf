#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "Common/AbstractExecutor.h"
#include "Common/Json.h"
#include "Common/Locked.h"
#include "Common/Timings.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "HttpTransport/ITNHttpTransport.h"
#include "Sync/TSServiceProvider.h"

namespace lumo {

class TSCoreDataActivity;

/// What an activity takes from the one that runs it, and where it reports its end.
class ITSCoreDataActivityContext
{
public:
    virtual ~ITSCoreDataActivityContext() = default;
    virtual const std::string& getClientInfo() const = 0;
    virtual std::shared_ptr<ITDConfigurationProvider> getConfiguration() = 0;
    virtual std::weak_ptr<ITNHttpTransport> getClientSession() = 0;
    virtual std::shared_ptr<ITSJsonParser> getJsonParser() = 0;
    virtual std::weak_ptr<AbstractExecutor> getExecutor() = 0;
    virtual const Timings& getTimings() const = 0;
    /// True once the client's shutdown has begun: no attempt goes out any more.
    virtual bool hasShutDown() const = 0;
    /// Called once by an activity that had been started, when it has ended.
    virtual void completeActivity(const std::shared_ptr<TSCoreDataActivity>& activity) = 0;
};

/// How long a call to the data service may keep trying, counted from when it was made:
/// `LUMOSyncMaxRetryPeriod` of the context's configuration, else the timing record's
/// `maxRetryPeriod`; 0 or less means no limit. Throws the number conversion's exception when the
/// setting is not a number.
std::chrono::milliseconds callRetryPeriod(ITSCoreDataActivityContext& context);

class ITSActivityScheduler : public ITSCoreDataActivityContext
{
public:
    virtual void addActivity(const std::shared_ptr<TSCoreDataActivity>& activity) = 0;
    virtual bool drainAllActivities(int timeoutMs) = 0;
};

/// Runs the activities of one sync client: at most `MAX_RUNNING` at a time, the others waiting
/// in the order they were added; each completion starts the oldest waiting one.
///
/// Threads: `addActivity` from the objects' threads, `completeActivity` from the pool threads
/// that carry responses and timers, `drainAllActivities` and the destructor from the thread
/// that shuts the client down. The list has its own mutex; an activity may hold its own lock
/// when it reports its end, so the scheduler never takes an activity's lock while holding the
/// list's: the drain and the destructor end activities only after taking the list out.
///
/// Shutdown begins with the drain: from then on an activity added is ended at once, unsent, and
/// reports 1403 "Client has terminated already" on the adding thread; so does an attempt that
/// comes due (`hasShutDown`). The drain waits out its whole timeout, then ends every activity
/// it took out that has not succeeded or failed; the destructor ends every activity still
/// listed. A waiting activity ended there reports 1403, as a cancelled running one does.
class TSActivityScheduler : public ITSActivityScheduler
{
public:
    static constexpr std::uint64_t MAX_RUNNING = 1000;

    TSActivityScheduler(std::shared_ptr<ITSServiceProvider> services, std::string clientInfo);
    ~TSActivityScheduler() override;

    const std::string& getClientInfo() const override { return _clientInfo; }
    std::shared_ptr<ITDConfigurationProvider> getConfiguration() override;
    std::weak_ptr<ITNHttpTransport> getClientSession() override;
    std::shared_ptr<ITSJsonParser> getJsonParser() override;
    std::weak_ptr<AbstractExecutor> getExecutor() override;
    const Timings& getTimings() const override;
    bool hasShutDown() const override { return _shutDown.load(); }
    void completeActivity(const std::shared_ptr<TSCoreDataActivity>& activity) override;

    void addActivity(const std::shared_ptr<TSCoreDataActivity>& activity) override;
    /// Begins the shutdown; always takes more than `timeoutMs` and returns true.
    bool drainAllActivities(int timeoutMs) override;

    /// Activities counted as running now.
    std::uint64_t runningCount() const { return _running.load(); }

private:
    void releaseRunningPlace();

    const std::shared_ptr<ITSServiceProvider> _services;
    Locked<std::list<std::shared_ptr<TSCoreDataActivity>>> _activities;
    std::atomic<std::uint64_t> _running{0};
    /// Set under the list's mutex, so that an activity is either listed before the drain takes
    /// the list or refused.
    std::atomic<bool> _shutDown{false};
    const std::string _clientInfo;
};

}  // namespace lumo
