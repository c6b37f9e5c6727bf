/*
 * Answers configuration strings from a map that is filled once at construction.
 */
#include "OrvaloSyncClientConfigurationProvider.h"

OrvaloSyncClientConfigurationProvider::OrvaloSyncClientConfigurationProvider(
    std::unordered_map<std::string, std::string> values)
    : values_(std::move(values))
{
}

lumo::optional<std::string> OrvaloSyncClientConfigurationProvider::getString(const std::string& key)
{
    auto found = values_.find(key);
    // A missing key gives an empty optional; a value stored as "ab\0cd" comes back as "ab" after
    // the c_str copy.
    if (found == values_.end())
        return {};
    // The platform hands its values over as C strings.
    return std::string(found->second.c_str());
}
