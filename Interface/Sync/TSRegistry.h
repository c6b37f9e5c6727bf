#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
    /// has one already. An instance that is dying (expired, its destructor not yet here) counts
    /// as absent: `entity` takes its place, and the dying one, which then hears false from
    /// `onInstanceDestructing`, can only give back a subscription that is still its own.
    std::shared_ptr<ITSEntity> upsertEntity(const std::shared_ptr<ITSEntity>& entity) override;

    /// True, and the entry is removed, only for the instance registered under `sid`: a
    /// duplicate (an instance never handed out, such as an object of another kind answered
    /// under the SID) hears false also while the registered instance is being destroyed, which
    /// then hears true and gives back its subscription.
    bool onInstanceDestructing(const std::string& sid, ITSEntity* instance) override;

    /// Activities' reports; the registry learns of objects only through `upsertEntity`.
    void onEntityCreated(int, const std::string&) override {}
    void onEntityOpened(int, const std::string&) override {}
    void onEntityRemoved(int, const std::string&) override {}

    /// Removes every entry (the client's shutdown) and answers the instances still alive; the
    /// registry goes on answering.
    std::vector<std::shared_ptr<ITSEntity>> clear();

private:
    struct Entry
    {
        std::weak_ptr<ITSEntity> entity;
        /// Only compared: tells the registered instance from a duplicate of its SID also while
        /// it is in its destructor, when `entity` no longer leads to it.
        const ITSEntity* instance = nullptr;
    };

    std::mutex _mutex;
    std::unordered_map<std::string, Entry> _entities;
};

}  // namespace lumo
