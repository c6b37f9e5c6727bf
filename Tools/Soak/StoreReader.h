#pragma once

// Reads the local data service's store over a connection of its own, through the same answers
// the clients get, so that the soak compares each client's view with what the service holds.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ClientPeer.h"

namespace lumo::soak {

class StoreReader
{
public:
    StoreReader(const gateway::RawClientOptions& options, std::chrono::milliseconds wait);

    /// The body of a 200 answer to GET `path` with `params`; nothing for any other answer or none.
    std::optional<nlohmann::json> get(const std::string& path, const gateway::ClientPeer::Multimap& params = {});

    /// A document's data.
    std::optional<nlohmann::json> document(const std::string& sid);
    /// A list's or map's items by index or key, and its context.
    struct Collection
    {
        std::map<std::string, nlohmann::json> items;
        nlohmann::json context;
    };
    std::optional<Collection> collection(const std::string& kind, const std::string& sid);

private:
    gateway::ClientPeer peer_;
    const std::chrono::milliseconds wait_;
};

}  // namespace lumo::soak
