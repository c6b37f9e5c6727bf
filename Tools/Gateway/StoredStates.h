#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace lumo::gateway {

/// How often each state of an object was stored: by part, then by the state's JSON text
/// (`nlohmann::json::dump()` of the parsed value).
using StateCounts = std::map<std::string, std::map<std::string, int>>;

/// How often the data service stored each state of each object, by SID. A part is "" for a
/// document's data, an item's index (decimal) or key for a list or map item, and "<context>" for a
/// collection's context. A write carried out twice with the same data counts twice, so a client may
/// hear that state twice. May be used from any thread.
class StoredStates
{
public:
    void stored(const std::string& sid, const std::string& part, const nlohmann::json& state);
    /// The counts of the object with that SID; empty when nothing of it was stored.
    StateCounts of(const std::string& sid) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, StateCounts> counts_;
};

}  // namespace lumo::gateway
