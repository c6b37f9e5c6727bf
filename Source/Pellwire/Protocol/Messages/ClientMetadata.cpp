/*
 * Pairs each client-metadata wire key with the ClientMetadata member that holds its value, so an
 * encoder can walk all thirteen fields in one loop. Init::encode iterates this table,
 * dereferencing the key pointer for the JSON name and the member pointer for the optional value.
 */
#include "Pellwire/Protocol/Messages/ClientMetadata.h"

#include "Pellwire/Protocol/Constants.h"

namespace lumo::pellwire {

// Returns a reference to one function-local static, so every caller shares the same table, and the
// language initialises it once even when first calls race.
const std::array<ClientMetadataField, 13>& clientMetadataFields()
{
    // Built on first use: the key constants are defined in another translation unit.
    static const std::array<ClientMetadataField, 13> fields = {{
        {&Key::ENVIRONMENT_NAME, &ClientMetadata::environmentName},
        {&Key::ENVIRONMENT_VERSION, &ClientMetadata::environmentVersion},
        {&Key::OS_NAME, &ClientMetadata::osName},
        {&Key::OS_VERSION, &ClientMetadata::osVersion},
        {&Key::OS_ARCHITECTURE, &ClientMetadata::osArchitecture},
        {&Key::DEVICE_MODEL, &ClientMetadata::deviceModel},
        {&Key::DEVICE_VENDOR, &ClientMetadata::deviceVendor},
        {&Key::DEVICE_TYPE, &ClientMetadata::deviceType},
        {&Key::APPLICATION_NAME, &ClientMetadata::applicationName},
        {&Key::APPLICATION_VERSION, &ClientMetadata::applicationVersion},
        {&Key::SDK_TYPE, &ClientMetadata::sdkType},
        {&Key::SDK_NAME, &ClientMetadata::sdkName},
        {&Key::SDK_VERSION, &ClientMetadata::sdkVersion},
    }};
    return fields;
}

}  // namespace lumo::pellwire
