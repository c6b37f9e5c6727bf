/*
 * Encodes the client-update message: a header with the method and the update type goes to the
 * shared frame writer, which adds the id.
 */
#include "Pellwire/Protocol/Messages/ClientUpdate.h"

namespace lumo::pellwire::messages {

ClientUpdate::ClientUpdate(std::string_view clientUpdateType, std::string_view id)
    : Message(id), clientUpdateType(clientUpdateType)
{
}

lumo::TNRawBytesPtr ClientUpdate::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::CLIENT_UPDATE;
    header[Key::CLIENT_UPDATE_TYPE] = clientUpdateType;
    // The empty payload argument means no payload_type, payload_size or payload section is
    // written.
    return Message::encode(std::move(header), {});
}

MessageMethod ClientUpdate::getMethod() const
{
    return CLIENT_UPDATE;
}

const std::string& ClientUpdate::getClientUpdateType() const
{
    return clientUpdateType;
}

}  // namespace lumo::pellwire::messages
