#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Sync/ITSEntity.h"

namespace lumo {

/// One live object per SID for one sync client, across all object kinds (they share one SID
/// space), so that opening an object that is open already yields the instance handed out.
///
/// Holds only weak pointers. Every operation takes the registry's one mutex for its whole run
/// and calls nothing but the entity's `sid()` while holding it; safe from any thread, including
/// from an object's destructor on whichever thread releases it last.
class TSRegistry : public ITSEntityInstanceObserver, public ITSEntityLifetimeObserver
{
public:
    TSRegistry();

    /// Registers `entity` under its SID and returns it; returns the live instance when the SID
    /// has one already. While the registered instance of the SID is dying (expired, its
    /// destructor not yet here) returns an empty pointer and leaves the entry empty: the dying
    /// object still holds the SID's subscription, so the new one must not take its place.
    std::shared_ptr<ITSEntity> upsertEntity(const std::shared_ptr<ITSEntity>& entity);

    bool onInstanceDestructing(const std::string& sid, ITSEntity* instance) override;

    /// Activities' reports; the registry learns of objects only through `upsertEntity`.
    void onEntityCreated(int, const std::string&) override {}
    void onEntityOpened(int, const std::string&) override {}
    void onEntityRemoved(int, const std::string&) override {}

    /// Removes every entry (the client's shutdown); the registry goes on answering.
    void clear();

private:
    std::mutex _mutex;
    std::unordered_map<std::string, std::weak_ptr<ITSEntity>> _entities;
};

}  // namespace lumo
