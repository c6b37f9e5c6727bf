#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "Common/TimerTask.h"
#include "Pellwire/INotificationCtxObserver.h"

namespace lumo::pellwire {

class Client;

/// A notification context: which message types this connection wants pushed, for which product,
/// for how long and under which notification protocol version.
struct TNNotificationCtx
{
    std::string id;  ///< 32 lower-case hex digits, kept across updates
    std::string token;  ///< always empty in this client
    std::vector<std::string> messageTypes;
    std::string productId;
    std::chrono::seconds ttl{0};
    std::string protocolVersion;
};

/// A registered context with its lifetime timer. When the lifetime runs out (pool thread) the
/// context is deleted through the client's public operation; `stop` prevents that.
class NotificationCtxTimerTask : public lumo::TimerTask, public lumo::TLLoggable, public lumo::nonmovable
{
public:
    NotificationCtxTimerTask(const std::shared_ptr<lumo::AbstractExecutor>& pool,
                             Client& client,
                             std::shared_ptr<TNNotificationCtx> context,
                             std::weak_ptr<INotificationCtxObserver> observer);

    std::shared_ptr<TNNotificationCtx> getCtx() const;
    std::weak_ptr<INotificationCtxObserver> getObserver() const;
    void stop();
    void run() override;

private:
    Client& client;
    std::shared_ptr<TNNotificationCtx> context;
    std::weak_ptr<INotificationCtxObserver> observer;
    mutable std::mutex mutex;
};

}  // namespace lumo::pellwire
