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
    if (auto live = registered.lock()) {
        return live;
    }
    registered = entity;
    return entity;
}

bool TSRegistry::onInstanceDestructing(const std::string& sid, ITSEntity* instance)
{
    // Released after the lock: dropping the last reference of another instance here would run
    // its destructor, which comes back to this registry.
    std::shared_ptr<ITSEntity> registered;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _entities.find(sid);
    if (found == _entities.end()) {
        return false;
    }
    // The caller's own weak pointer has expired by now (it is being destroyed), so only a live
    // instance that is not the caller keeps the entry.
    registered = found->second.lock();
    if (registered && registered.get() != instance) {
        return false;
    }
    _entities.erase(found);
    return true;
}

void TSRegistry::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _entities.clear();
}

}  // namespace lumo
