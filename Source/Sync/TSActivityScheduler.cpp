#include "Sync/TSActivityScheduler.h"

#include <sched.h>

#include <chrono>

#include "Sync/TSCoreDataActivity.h"
#include "Sync/TSPublicationOrder.h"

namespace lumo {

TSActivityScheduler::TSActivityScheduler(std::shared_ptr<ITSServiceProvider> services, std::string clientInfo)
    : _services(std::move(services)), _clientInfo(std::move(clientInfo))
{
}

TSActivityScheduler::~TSActivityScheduler()
{
    for (const auto& activity : locked_take(_activities)) {
        activity->terminate();
    }
}

std::shared_ptr<ITDConfigurationProvider> TSActivityScheduler::getConfiguration()
{
    return _services->getConfigProvider();
}

std::weak_ptr<ITNHttpTransport> TSActivityScheduler::getClientSession()
{
    return _services->getHttpTransport();
}

std::shared_ptr<ITSJsonParser> TSActivityScheduler::getJsonParser()
{
    return _services->getJsonParser();
}

std::weak_ptr<AbstractExecutor> TSActivityScheduler::getExecutor()
{
    return _services->getExecutor();
}

const Timings& TSActivityScheduler::getTimings() const
{
    return _services->getTimings();
}

void TSActivityScheduler::releaseRunningPlace()
{
    // Never below zero, whatever an activity reports.
    auto running = _running.load();
    while (running > 0 && !_running.compare_exchange_weak(running, running - 1)) {
    }
}

void TSActivityScheduler::addActivity(const std::shared_ptr<TSCoreDataActivity>& activity)
{
    bool refused = false;
    {
        // Decided once, under the lock the drain takes: an activity is either the drain's or refused here.
        std::lock_guard<std::mutex> lock(_activities.mutex);
        refused = _shutDown.load();
        if (!refused) {
            _activities.value.push_back(activity);
        }
    }
    if (refused) {
        // Whatever was added once the drain has begun is answered, never sent (listed before, it
        // is the drain's): once this thread has released the object's queue lock that it may
        // hold, since the activity's lock is never taken under it.
        TSAfterQueueLock::run([activity](bool) {
            activity->terminate();
            return true;
        });
        return;
    }
    if (_running.load() >= MAX_RUNNING) {
        return;
    }
    ++_running;
    // Sent on the adding thread: a first attempt due at once needs no trip through the pool.
    if (!activity->start(TSCoreDataActivity::FirstAttempt::Here)) {
        releaseRunningPlace();
    }
}

void TSActivityScheduler::completeActivity(const std::shared_ptr<TSCoreDataActivity>&)
{
    releaseRunningPlace();
    // Released after the lock: the last reference to an ended activity may take its object
    // with it, whose destructor must be free to use this scheduler.
    std::list<std::shared_ptr<TSCoreDataActivity>> ended;
    std::lock_guard<std::mutex> lock(_activities.mutex);
    auto& activities = _activities.value;
    for (const auto& activity : activities) {
        if (activity->state() == TSCoreDataActivity::New) {
            ++_running;
            if (activity->start()) {
                break;
            }
            releaseRunningPlace();
        }
    }
    for (auto it = activities.begin(); it != activities.end();) {
        const int state = (*it)->state();
        if (state == TSCoreDataActivity::Succeeded || state == TSCoreDataActivity::Failed) {
            ended.splice(ended.end(), activities, it++);
        } else {
            ++it;
        }
    }
}

bool TSActivityScheduler::drainAllActivities(int timeoutMs)
{
    std::list<std::shared_ptr<TSCoreDataActivity>> activities;
    {
        std::lock_guard<std::mutex> lock(_activities.mutex);
        _shutDown.store(true);
        activities.swap(_activities.value);
    }
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        if (elapsed > timeoutMs) {
            for (const auto& activity : activities) {
                const int state = activity->state();
                if (state != TSCoreDataActivity::Succeeded && state != TSCoreDataActivity::Failed) {
                    activity->terminate();
                }
            }
            return true;
        }
        sched_yield();
    }
}

}  // namespace lumo
