#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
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

/// One cached state of an object or item: data with its revision, the event id that produced
/// it and its expiry; or a tombstone, of which only the event id counts.
struct CachedEntity
{
    enum State : std::int32_t
    {
        live = 1,
        tombstone = 2,
    };

    CachedEntity(std::string ownerSid, std::shared_ptr<ITSJsonObject> data, std::string revision,
                 std::int32_t lastEventId, std::int64_t expirationDate)
        : ownerSid(std::move(ownerSid)), cachedAt(time(nullptr)), data(std::move(data)), revision(std::move(revision)),
          lastEventId(lastEventId), expirationDate(expirationDate), state(live)
    {
    }
    explicit CachedEntity(std::int32_t lastEventId) : lastEventId(lastEventId), state(tombstone) {}

    std::string ownerSid;
    time_t cachedAt = 0;
    std::shared_ptr<ITSJsonObject> data;
    std::string revision;
    std::int32_t lastEventId = 0;
    std::int64_t expirationDate = 0;
    std::int32_t state = tombstone;
};

/// Cached state of one object: one entity slot (documents) and items by key (lists and maps).
/// Every access takes the cache's own mutex; readers keep the entity they got.
template <typename Key>
class TSEntityCache
{
public:
    std::shared_ptr<CachedEntity> get() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entity;
    }

    /// Stores `entity` unless `onlyNewer` is set and the slot holds an equal or newer event id.
    optional<std::shared_ptr<CachedEntity>> update(std::shared_ptr<CachedEntity> entity, bool onlyNewer)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (onlyNewer && _entity && entity && _entity->lastEventId >= entity->lastEventId) {
            return {};
        }
        _entity = entity;
        return entity;
    }

    /// Empties the items; the entity slot stays.
    void clearItems()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _items.clear();
    }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<CachedEntity> _entity;
    std::map<Key, std::shared_ptr<CachedEntity>> _items;
};

}  // namespace lumo
