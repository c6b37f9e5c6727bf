/*
 * Encodes the close message: the method and the status record's JSON form go into the header, and
 * the stored payload goes to the shared frame writer.
 */
#include "Pellwire/Protocol/Messages/Close.h"

namespace lumo::pellwire::messages {

Close::Close(const Status& status, const TypedPayloadPtr& payload, std::string_view id)
    : Message(id), status(status), payload(payload)
{
}

lumo::TNRawBytesPtr Close::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::CLOSE;
    // to_json leaves out errorCode, so it never reaches the wire.
    header[Key::STATUS] = status.to_json();
    return Message::encode(std::move(header), payload);
}

MessageMethod Close::getMethod() const
{
    return CLOSE;
}

TypedPayloadPtr Close::getPayload() const
{
    return payload;
}

const Status& Close::getStatus() const
{
    return status;
}

}  // namespace lumo::pellwire::messages
