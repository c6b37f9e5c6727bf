#pragma once

// The session-opening message: access token, continuation token, capabilities, optional test tweaks and
// the client metadata. The active grant is kept but never written. Non-empty tweaks get the library's
// tweak key under "tweak_key"; tweaks that are neither empty nor an object make encode() throw the JSON
// library's type error.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo {
class ITDConfigurationProvider;
}

namespace lumo::pellwire {

/// The tweak key to send: the TWEAK_KEY_SETTING value of the configuration when it is set and not
/// empty, else DEFAULT_TWEAK_KEY. Never throws for a missing setting.
std::string tweakKeyFromConfiguration(ITDConfigurationProvider& configuration);

struct AuthStruct
{
    AuthStruct(const std::string& token, const std::string& continuationToken, const std::string& activeGrant,
               const nlohmann::json& tweaks);

    const std::string token;
    const std::string continuationToken;  ///< empty when there is none
    const std::string activeGrant;
    const nlohmann::json tweaks;          ///< JSON null when none are given
};

namespace messages {

class Init : public Message
{
public:
    /// tweakKey is what "tweak_key" carries inside non-empty tweaks: the TWEAK_KEY_SETTING configuration
    /// value where the caller has one (tweakKeyFromConfiguration), else DEFAULT_TWEAK_KEY.
    Init(AuthStruct auth, ClientMetadata metadata, std::string_view id,
         std::string tweakKey = DEFAULT_TWEAK_KEY);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;

    const AuthStruct& getAuth() const { return auth; }
    const ClientMetadata& getMetadata() const { return metadata; }

private:
    const AuthStruct auth;
    const ClientMetadata metadata;
    const std::string tweakKey;
};

}  // namespace messages
}  // namespace lumo::pellwire
