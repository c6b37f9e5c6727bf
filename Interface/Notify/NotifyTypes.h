#pragma once

// Value types shared by the whole notification layer: bindings (the channels a registration
// uses), registration states and the aggregated transport state, with their log texts.
// Plain values; safe on any thread.

#include <cstdint>
#include <string>

namespace lumo {
namespace notify {

/// The channel of a registration. Only the Pellwire binding is registered by the library.
enum class BindingType : std::int32_t
{
    APN = 0,
    GCM = 1,
    FCM = 2,
    PELLWIRE = 3,
    UNKNOWN = 4,
};

/// Text of a binding for log lines and the registration's "channel_type": "apn", "gcm", "fcm",
/// "pellwire", "unknown", and "<invalid>" for any other value.
std::string bindingTypeName(BindingType binding);

/// State of one registration as its session reports it.
enum class RegistrationStates : std::int32_t
{
    Unregistered = 0,
    Registering = 1,
    Registered = 2,
};

/// "Unregistered", "Registering", "Registered"; "<unknown>" for any other value.
std::string registrationStateName(RegistrationStates state);

/// The connection and its registration folded into one value for transport-state observers.
enum class TransportStates : std::int32_t
{
    Connecting = 0,
    Connected = 1,
    Disconnected = 2,
    Denied = 3,  ///< a fatal credential or certificate error; nothing connects until a token update
    Error = 4,   ///< any other fatal error; nothing connects until a token update
};

namespace ConfigKeys {
/// Configuration key of the registration service's base address.
inline constexpr char registrationServiceAddr[] = "LUMORegistrationServiceAddr";
}  // namespace ConfigKeys

}  // namespace notify
}  // namespace lumo
