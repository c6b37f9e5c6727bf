/*
 * Encodes a token update: the method and the new token go into the header, the shared frame writer
 * adds the id, and no payload is sent.
 */
#include "Pellwire/Protocol/Messages/Update.h"

namespace lumo::pellwire::messages {

Update::Update(std::string_view token, std::string_view id) : Message(id), token(token) {}

lumo::TNRawBytesPtr Update::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::UPDATE;
    header[Key::TOKEN] = token;
    return Message::encode(std::move(header), {});
}

MessageMethod Update::getMethod() const
{
    return UPDATE;
}

const std::string& Update::getToken() const
{
    return token;
}

}  // namespace lumo::pellwire::messages
