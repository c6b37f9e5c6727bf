/*
 * Turns the binding and registration-state enums into the fixed names used in log lines and error
 * messages.
 */
#include "Notify/NotifyTypes.h"

namespace lumo {
namespace notify {

std::string bindingTypeName(BindingType binding)
{
    switch (binding) {
    case BindingType::APN: return "apn";
    case BindingType::GCM: return "gcm";
    case BindingType::FCM: return "fcm";
    case BindingType::PELLWIRE: return "pellwire";
    case BindingType::UNKNOWN: return "unknown";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an unchecked
    // integer.
    return "<invalid>";
}

std::string registrationStateName(RegistrationStates state)
{
    switch (state) {
    case RegistrationStates::Unregistered: return "Unregistered";
    case RegistrationStates::Registering: return "Registering";
    case RegistrationStates::Registered: return "Registered";
    }
    return "<unknown>";
}

}  // namespace notify
}  // namespace lumo
