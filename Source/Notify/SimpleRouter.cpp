/*
 * Keeps subscriptions and delivers each incoming message to the subscribers of its binding and
 * type. Route copies the matching set while holding the mutex and calls observers after releasing
 * it, so a subscription change made during a callback only affects later routes.
 */
#include "Notify/SimpleRouter.h"

#include "Common/Log.h"

namespace lumo {
namespace notify {

bool SimpleRouter::Route(const BindingType& binding, const std::string& messageType,
                         const std::shared_ptr<ITNPayload>& payload)
{
    Observers targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto bindingIt = subscriptions_.find(binding);
        if (bindingIt != subscriptions_.end()) {
            auto typeIt = bindingIt->second.find(messageType);
            if (typeIt != bindingIt->second.end()) {
                // A copy, so the loop below never touches the shared map.
                targets = typeIt->second;
            }
        }
    }
    TLLog("Router", "", TLLogLevel::info, true, TLLog::DEFAULT_MAX_LENGTH)
        << "Message with type '" << messageType << ", from channel: " << bindingTypeName(binding)
        << "' is being routed to " << targets.size() << " targets";
    for (const auto& target : targets) {
        // Expired entries are skipped but still counted in the log and in the result.
        if (auto observer = target.lock()) {
            observer->onReceivedNotification(binding, messageType, payload);
        }
    }
    return !targets.empty();
}

void SimpleRouter::Subscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                             const std::weak_ptr<INotificationObserver>& observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto binding : bindings) {
        // operator[] creates missing maps, and owner_less makes a second subscription of the same
        // object a no-op.
        subscriptions_[binding][messageType].insert(observer);
    }
}

void SimpleRouter::Unsubscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                               const std::weak_ptr<INotificationObserver>& observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto binding : bindings) {
        auto bindingIt = subscriptions_.find(binding);
        if (bindingIt == subscriptions_.end()) {
            continue;
        }
        auto typeIt = bindingIt->second.find(messageType);
        if (typeIt != bindingIt->second.end()) {
            // Matching uses owner identity, so an expired pointer is still removed. Empty sets and
            // maps are left in place.
            typeIt->second.erase(observer);
        }
    }
}

}  // namespace notify
}  // namespace lumo
