#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/Json.h"
#include "Common/Log.h"
#include "Common/TOptional.h"
#include "Sync/TSPublicationOrder.h"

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
/// Publications go out in one order per object (`TSPublicationOrder`): never while the calling
/// thread holds the object's queue lock, never two at once, never on a transport thread
/// (`TSTransportThread`) while there is an observer to call, and without the set's lock, so an
/// observer may call this object or another one back. A publication may carry a check that is
/// asked in that order, just before the observers are called, so that "is this still news?" is
/// decided against every publication made before it. An observer that throws is logged and
/// skipped; the others are still called.
template <typename Observer>
class TSListenable<std::weak_ptr<Observer>>
{
public:
    using Call = std::function<void(std::shared_ptr<Observer>)>;

    explicit TSListenable(std::weak_ptr<Observer> first) { addListener(std::move(first)); }
    virtual ~TSListenable() = default;

    void addListener(std::weak_ptr<Observer> observer)
    {
        if (observer.expired()) {
            return;
        }
        std::lock_guard<std::mutex> lock(_shared->mutex);
        _shared->listeners.insert(std::move(observer));
    }

    /// Adds `observer` once `joined` has been called with it, in publication order: it hears
    /// nothing before `joined`, and every publication made after this one. For an observer that
    /// joins an object already open, whose changes go on meanwhile. When the object's removal
    /// has been told already, the observer hears it right after `joined`, as the others did. An
    /// observer gone by then is neither called nor added; one whose `joined` throws is logged
    /// and added all the same.
    void addListenerAfter(std::weak_ptr<Observer> observer, Call joined)
    {
        _shared->order->post([shared = _shared, observer = std::move(observer),
                              joined = std::move(joined)](bool mayReachApplication) {
            const auto live = observer.lock();
            if (!live) {
                return true;
            }
            if (!mayReachApplication) {
                return false;
            }
            callLoggingThrows([&] { joined(live); }, "TSListenable");
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->listeners.insert(observer);
            }
            if (shared->removal) {
                callLoggingThrows([&] { shared->removal(live); }, "TSListenable");
            }
            return true;
        });
    }

    /// Calls `call` with every live observer. It may run later and on another thread: it must
    /// hold what it uses (capture by value).
    void publishEvent(Call call) { publishIf({}, std::move(call)); }

    /// The same when `stillNews` (none: always) answers true in publication order.
    void publishIf(std::function<bool()> stillNews, Call call)
    {
        _shared->order->post([shared = _shared, stillNews = std::move(stillNews),
                              call = std::move(call)](bool mayReachApplication) {
            auto live = shared->liveObservers();
            if (!live.empty() && !mayReachApplication) {
                return false;
            }
            if (!stillNews || stillNews()) {
                shared->callEach(live, call);
            }
            return true;
        });
    }

    /// The object's removal: told once, by whichever report of it comes first, and kept for
    /// observers that join later (`addListenerAfter`).
    void publishRemoval(Call call)
    {
        auto kept = [shared = _shared, call] {
            if (shared->removal) {
                return false;
            }
            shared->removal = call;
            return true;
        };
        publishIf(std::move(kept), std::move(call));
    }

private:
    struct Shared
    {
        /// The observers still alive; the others are dropped.
        std::vector<std::shared_ptr<Observer>> liveObservers()
        {
            std::vector<std::shared_ptr<Observer>> live;
            std::lock_guard<std::mutex> lock(mutex);
            live.reserve(listeners.size());
            for (auto it = listeners.begin(); it != listeners.end();) {
                if (auto observer = it->lock()) {
                    live.push_back(std::move(observer));
                    ++it;
                } else {
                    it = listeners.erase(it);
                }
            }
            return live;
        }

        static void callEach(const std::vector<std::shared_ptr<Observer>>& live, const Call& call)
        {
            for (const auto& observer : live) {
                callLoggingThrows([&] { call(observer); }, "TSListenable");
            }
        }

        std::mutex mutex;
        std::set<std::weak_ptr<Observer>, std::owner_less<std::weak_ptr<Observer>>> listeners;
        const std::shared_ptr<TSPublicationOrder> order = std::make_shared<TSPublicationOrder>();
        /// The removal as it was told; empty until then. Touched only by publications, which
        /// run one at a time.
        Call removal;
    };

    const std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

}  // namespace lumo
