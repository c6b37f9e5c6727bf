/*
 * Encodes a ping: a header holding only the method, to which the shared frame writer adds the id;
 * no payload.
 */
#include "Pellwire/Protocol/Messages/Ping.h"

namespace lumo::pellwire::messages {

Ping::Ping(std::string_view id) : Message(id) {}

lumo::TNRawBytesPtr Ping::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::PING;
    return Message::encode(std::move(header), {});
}

MessageMethod Ping::getMethod() const
{
    return PING;
}

}  // namespace lumo::pellwire::messages
