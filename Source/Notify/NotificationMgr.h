#pragma once

// Queues incoming notifications and has its worker thread(s) parse and route them to the
// subscribers of their message type.
//
// The receive operations only queue (on the caller's thread); parsing, routing and every
// subscriber callback run on a worker thread. Notifications received while the manager is not
// started are parked in a deferred queue until ProcessDeferredQueue. A notification that cannot
// be parsed or routed is logged and dropped; the worker goes on. Misuse (started twice,
// subscribing without a router) throws TNException. Stop has the workers deliver everything
// already queued and waits for them without holding the manager's lock, so a subscriber may call
// the manager (and stop it) from its callback; a stop made on a worker does not wait for that
// worker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "Notify/INotificationClient.h"
#include "Notify/NotificationQueue.h"
#include "Notify/SimpleRouter.h"

namespace lumo {
namespace notify {

class INotificationMgr : public INotificator, public IMessageReceiver
{
public:
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Unsubscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                             const std::weak_ptr<INotificationObserver>& observer) = 0;
};

class NotificationMgrItem
{
public:
    virtual ~NotificationMgrItem() = default;
};

class NotificationMessage : public NotificationMgrItem
{
public:
    NotificationMessage(BindingType binding, std::string text) : binding(binding), text(std::move(text)) {}
    BindingType binding;
    std::string text;
};

class TargetedNotificationMessage : public NotificationMgrItem
{
public:
    TargetedNotificationMessage(BindingType binding, std::string messageType, std::shared_ptr<ITNPayload> payload)
        : binding(binding), messageType(std::move(messageType)), payload(std::move(payload))
    {
    }
    BindingType binding;
    std::string messageType;
    std::shared_ptr<ITNPayload> payload;
};

/// Tells one worker to end.
class NotificationExit : public NotificationMgrItem
{
};

/// Routes one notification; throws TNException (error 12) when no subscription takes it.
void workerRoute(const std::shared_ptr<IRouter>& router, const BindingType& binding, const std::string& messageType,
                 const std::shared_ptr<ITNPayload>& payload);

class NotificationMgr : public nonmovable, public INotificationMgr, public TLLoggable
{
public:
    explicit NotificationMgr(std::size_t workerCount = 1);
    ~NotificationMgr() override;

    void Start() override;
    void Stop() override;
    void Subscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                   const std::weak_ptr<INotificationObserver>& observer) override;
    void Unsubscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                     const std::weak_ptr<INotificationObserver>& observer) override;
    void ReceivedNotification(const BindingType& binding, const std::string& text) override;
    void ReceivedTargetedNotification(const BindingType& binding, const std::string& messageType,
                                      const std::shared_ptr<ITNPayload>& payload) override;
    void ProcessDeferredQueue() override;

private:
    using Queue = NotificationQueue<NotificationMgrItem>;

    void enqueue(std::unique_ptr<NotificationMgrItem> item);

    const std::size_t workerCount_;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::atomic<bool> started_{false};
    std::shared_ptr<IRouter> router_;
    std::shared_ptr<Queue> workQueue_;  // a new one per start, shared with its workers
    Queue deferredQueue_;
};

}  // namespace notify
}  // namespace lumo
