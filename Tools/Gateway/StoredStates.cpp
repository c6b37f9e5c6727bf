/*
 * Counts stored states by SID, part and state text under one mutex. of returns a copy, so callers
 * read it without holding the lock.
 */
#include "StoredStates.h"

namespace lumo::gateway {

void StoredStates::stored(const std::string& sid, const std::string& part, const nlohmann::json& state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[sid][part][state.dump()];
}

StateCounts StoredStates::of(const std::string& sid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(sid);
    return found == counts_.end() ? StateCounts{} : found->second;
}

}  // namespace lumo::gateway
