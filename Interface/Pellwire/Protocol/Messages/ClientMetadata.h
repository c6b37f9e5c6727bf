#pragma once

// Thirteen optional texts about the application, device and library, sent as "metadata" inside the init
// message. Unset fields are left out of the message; a set empty text is sent as "".

#include <string>

#include "Common/TOptional.h"

namespace lumo {

struct ClientMetadata
{
    lumo::optional<std::string> environmentName;     ///< "env"
    lumo::optional<std::string> environmentVersion;  ///< "envv"
    lumo::optional<std::string> osName;              ///< "os"
    lumo::optional<std::string> osVersion;           ///< "osv"
    lumo::optional<std::string> osArchitecture;      ///< "osa"
    lumo::optional<std::string> deviceModel;         ///< "dev"
    lumo::optional<std::string> deviceVendor;        ///< "devv"
    lumo::optional<std::string> deviceType;          ///< "devt"
    lumo::optional<std::string> applicationName;     ///< "app"
    lumo::optional<std::string> applicationVersion;  ///< "appv"
    lumo::optional<std::string> sdkType;             ///< "type"
    lumo::optional<std::string> sdkName;             ///< "sdk"
    lumo::optional<std::string> sdkVersion;          ///< "sdkv"
};

}  // namespace lumo

#include <array>
#include <utility>

namespace lumo::pellwire {

/// Each metadata field with the key that carries it on the wire, in field order; shared by the init
/// encoder and the parser so both map keys and fields the same way.
using ClientMetadataField = std::pair<const std::string*, lumo::optional<std::string> lumo::ClientMetadata::*>;
const std::array<ClientMetadataField, 13>& clientMetadataFields();

}  // namespace lumo::pellwire
