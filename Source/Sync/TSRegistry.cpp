#include "Sync/TSRegistry.h"

namespace lumo {

TSRegistry::TSRegistry()
{
    _entities.max_load_factor(1.0f);
}

std::shared_ptr<ITSEntity> TSRegistry::upsertEntity(const std::shared_ptr<ITSEntity>& entity)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const std::string sid = entity->sid();
    auto& registered = _entities[sid];
    if (auto live = registered.entity.lock()) {
        return live;
    }
    registered = Entry{entity, entity.get()};
    return entity;
}

bool TSRegistry::onInstanceDestructing(const std::string& sid, ITSEntity* instance)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _entities.find(sid);
    // By identity: the caller's own weak pointer has expired by now, and so has that of a
    // registered instance being destroyed at the same time, whose entry a duplicate must leave.
    // An entry names a live instance or one whose destructor has yet to get here, so its
    // address is not reused meanwhile.
    if (found == _entities.end() || found->second.instance != instance) {
        return false;
    }
    _entities.erase(found);
    return true;
}

std::vector<std::shared_ptr<ITSEntity>> TSRegistry::clear()
{
    std::vector<std::shared_ptr<ITSEntity>> live;
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& entry : _entities) {
        if (auto entity = entry.second.entity.lock()) {
            live.push_back(std::move(entity));
        }
    }
    _entities.clear();
    return live;
}

}  // namespace lumo
