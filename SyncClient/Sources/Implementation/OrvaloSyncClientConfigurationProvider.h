#pragma once

#include "HttpTransport/ITDConfigurationProvider.h"

#include <string>
#include <unordered_map>

/// The library's configuration, filled once at start-up (the service addresses built from the
/// client's region) and read-only afterwards, so safe to read from any thread.
///
/// `getString` answers the text stored under the key, cut at its first NUL character, or an empty
/// optional when the key is absent. It never throws.
class OrvaloSyncClientConfigurationProvider : public lumo::ITDConfigurationProvider
{
public:
    explicit OrvaloSyncClientConfigurationProvider(std::unordered_map<std::string, std::string> values);

    lumo::optional<std::string> getString(const std::string& key) override;

private:
    const std::unordered_map<std::string, std::string> values_;
};
