/*
 * Deletes a notification context through the client once its lifetime runs out. The mutex
 * serialises stop and run: after stop returns, any later run finds no context and does nothing.
 */
#include "Pellwire/NotificationCtxTimerTask.h"

#include "Pellwire/PellwireClient.h"
#include "Pellwire/PellwireLog.h"

namespace lumo::pellwire {

NotificationCtxTimerTask::NotificationCtxTimerTask(const std::shared_ptr<lumo::AbstractExecutor>& pool,
                                                   Client& client,
                                                   std::shared_ptr<TNNotificationCtx> context,
                                                   std::weak_ptr<INotificationCtxObserver> observer)
    : lumo::TimerTask(pool)
    , lumo::TLLoggable("NotificationCtxTimerTask")
    , client(client)
    , context(std::move(context))
    , observer(std::move(observer))
{
}

// The caller gets its own reference, which stays valid even after stop resets the member.
std::shared_ptr<TNNotificationCtx> NotificationCtxTimerTask::getCtx() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return context;
}

std::weak_ptr<INotificationCtxObserver> NotificationCtxTimerTask::getObserver() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return observer;
}

void NotificationCtxTimerTask::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    // cancel, and then clearing both fields, happen under the same lock that run takes.
    cancel();
    context.reset();
    observer.reset();
}

void NotificationCtxTimerTask::run()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Covers a timer firing after stop has already cleared the context.
    if (!context) {
        return;
    }
    PW_LOG(info) << "NotificationCtxTimerTask for " << context->id << " triggered";
    client.deleteNotificationCtx(context->id, observer);
}

}  // namespace lumo::pellwire
