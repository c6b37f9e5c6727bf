#pragma once

// Holds the subscriptions of the notification manager: per binding, per message type, a set of
// weak subscribers (one entry per subscriber object). Route calls the live subscribers of a
// type with no lock held. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/Noncopyable.h"
#include "Notify/INotificationClient.h"

namespace lumo {
namespace notify {

class IRouter
{
public:
    virtual ~IRouter() = default;
    /// True when the type had at least one subscriber entry on the binding, alive or not.
    virtual bool Route(const BindingType& binding, const std::string& messageType,
                       const std::shared_ptr<ITNPayload>& payload) = 0;
    virtual void Subscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                           const std::weak_ptr<INotificationObserver>& observer) = 0;
    virtual void Unsubscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                             const std::weak_ptr<INotificationObserver>& observer) = 0;
};

class SimpleRouter : public nonmovable, public IRouter
{
public:
    bool Route(const BindingType& binding, const std::string& messageType,
               const std::shared_ptr<ITNPayload>& payload) override;
    void Subscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                   const std::weak_ptr<INotificationObserver>& observer) override;
    void Unsubscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                     const std::weak_ptr<INotificationObserver>& observer) override;

private:
    using Observers = std::set<std::weak_ptr<INotificationObserver>, std::owner_less<std::weak_ptr<INotificationObserver>>>;

    std::mutex mutex_;
    std::map<BindingType, std::map<std::string, Observers>> subscriptions_;
};

}  // namespace notify
}  // namespace lumo
