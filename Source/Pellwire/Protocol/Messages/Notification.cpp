/*
 * Encodes a notification: the method, message type and context id go into the header. The stored
 * payload goes to the shared frame writer, which adds the id and, when it has bytes, the payload
 * fields.
 */
#include "Pellwire/Protocol/Messages/Notification.h"

namespace lumo::pellwire::messages {

Notification::Notification(std::string_view messageType, std::string_view notificationCtxId,
                           const TypedPayloadPtr& payload, std::string_view id)
    : Message(id), messageType(messageType), notificationCtxId(notificationCtxId), payload(payload)
{
}

lumo::TNRawBytesPtr Notification::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::NOTIFICATION;
    header[Key::MESSAGE_TYPE] = messageType;
    // The context id is written even when empty; no field here is optional.
    header[Key::NOTIFICATION_CTX_ID] = notificationCtxId;
    return Message::encode(std::move(header), payload);
}

MessageMethod Notification::getMethod() const
{
    return NOTIFICATION;
}

TypedPayloadPtr Notification::getPayload() const
{
    return payload;
}

const std::string& Notification::getMessageType() const
{
    return messageType;
}

}  // namespace lumo::pellwire::messages
