/*
 * Builds the session-opening frame from the stored credentials, tweaks and client metadata, and
 * picks the tweak key from configuration. Only metadata fields that hold a value are written.
 */
#include "Pellwire/Protocol/Messages/Init.h"

#include "HttpTransport/ITDConfigurationProvider.h"

namespace lumo::pellwire {

std::string tweakKeyFromConfiguration(ITDConfigurationProvider& configuration)
{
    const auto value = configuration.getString(TWEAK_KEY_SETTING);
    // A missing setting and an empty one both fall back to DEFAULT_TWEAK_KEY, so an empty key is
    // never returned.
    return value && !value->empty() ? *value : DEFAULT_TWEAK_KEY;
}

AuthStruct::AuthStruct(const std::string& token, const std::string& continuationToken,
                       const std::string& activeGrant, const nlohmann::json& tweaks)
    : token(token), continuationToken(continuationToken), activeGrant(activeGrant), tweaks(tweaks)
{
}

namespace messages {

Init::Init(AuthStruct auth, ClientMetadata metadata, std::string_view id, std::string tweakKey)
    : Message(id), auth(std::move(auth)), metadata(std::move(metadata)), tweakKey(std::move(tweakKey))
{
}

lumo::TNRawBytesPtr Init::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::INIT;
    header[Key::CAPABILITIES] = nlohmann::json::array({MethodKey::CLIENT_UPDATE});
    header[Key::TOKEN] = auth.token;
    // An empty continuation token is left out rather than sent as an empty string.
    if (!auth.continuationToken.empty())
        header[Key::CONTINUATION_TOKEN] = auth.continuationToken;

    // JSON null and an empty object both count as empty. The copy is needed because auth is const,
    // and tweak_key overwrites any same-named member of the given tweaks.
    if (!auth.tweaks.empty())
    {
        nlohmann::json tweaks = auth.tweaks;
        tweaks[Key::TWEAK_KEY] = tweakKey;
        header[Key::TWEAKS] = std::move(tweaks);
    }

    nlohmann::json meta;
    for (const auto& [key, field] : clientMetadataFields())
    {
        const auto& value = metadata.*field;
        // Unset fields are skipped; when all are unset, meta stays JSON null and client metadata
        // is written as null.
        if (value)
            meta[*key] = value.value();
    }
    header[Key::CLIENT_METADATA] = std::move(meta);

    return Message::encode(std::move(header), {});
}

MessageMethod Init::getMethod() const
{
    return INIT;
}

}  // namespace messages
}  // namespace lumo::pellwire
