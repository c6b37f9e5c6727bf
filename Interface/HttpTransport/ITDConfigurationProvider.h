#pragma once

#include <string>

#include "Common/TOptional.h"

namespace lumo {

/// Lookup of configuration values by key. It has no defaults of its own: an unknown key is an
/// empty answer, never an error, and each caller applies its own default.
class ITDConfigurationProvider
{
public:
    virtual optional<std::string> getString(const std::string& key) = 0;
    virtual ~ITDConfigurationProvider() = default;
};

}  // namespace lumo
