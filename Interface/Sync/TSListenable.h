#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/Json.h"
#include "Common/Log.h"
#include "Common/TOptional.h"

namespace lumo {

/// Whether a change reported to an observer completes this client's own operation (`isLocal`)
/// or came from elsewhere (a remote event, a refresh, a removal found by the service).
struct TSEventContext
{
    bool isLocal = false;
};

template <typename WeakObserver>
class TSListenable;

/// The observers of one object, held weakly: the platform layer owns them, and one that is gone
/// is dropped at the next publication. One observer object is held at most once.
///
/// Observers are called on the publishing thread without the set's lock, so an observer may call
/// the object back. An observer that throws is logged and skipped; the others are still called.
template <typename Observer>
class TSListenable<std::weak_ptr<Observer>>
{
public:
    explicit TSListenable(std::weak_ptr<Observer> first) { addListener(std::move(first)); }
    virtual ~TSListenable() = default;

    void addListener(std::weak_ptr<Observer> observer)
    {
        if (observer.expired()) {
            return;
        }
        std::lock_guard<std::mutex> lock(_listenersMutex);
        _listeners.insert(std::move(observer));
    }

    void publishEvent(const std::function<void(std::shared_ptr<Observer>)>& call)
    {
        std::vector<std::shared_ptr<Observer>> live;
        {
            std::lock_guard<std::mutex> lock(_listenersMutex);
            live.reserve(_listeners.size());
            for (auto it = _listeners.begin(); it != _listeners.end();) {
                if (auto observer = it->lock()) {
                    live.push_back(std::move(observer));
                    ++it;
                } else {
                    it = _listeners.erase(it);
                }
            }
        }
        for (const auto& observer : live) {
            try {
                call(observer);
            } catch (const std::exception& e) {
                TLPlainLogLineHelper(TLLogLevel::error)("TSListenable", 0) << "observer threw: " << e.what();
            } catch (...) {
                TLPlainLogLineHelper(TLLogLevel::error)("TSListenable", 0) << "observer threw";
            }
        }
    }

private:
    std::mutex _listenersMutex;
    std::set<std::weak_ptr<Observer>, std::owner_less<std::weak_ptr<Observer>>> _listeners;
};

}  // namespace lumo
