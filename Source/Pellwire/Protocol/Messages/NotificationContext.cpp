/*
 * Encodes the two notification-context messages. Both put the method and the context id into the
 * header. The put message also hands its payload, the context description, to the shared frame
 * writer. The delete message passes none, so its frame ends after the header.
 */
#include "Pellwire/Protocol/Messages/NotificationContext.h"

namespace lumo::pellwire::messages {

PutNotificationContext::PutNotificationContext(std::string_view notificationCtxId, const TypedPayloadPtr& payload,
                                               std::string_view id)
    : Message(id), notificationCtxId(notificationCtxId), payload(payload)
{
}

lumo::TNRawBytesPtr PutNotificationContext::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::PUT_NOTIFICATION_CTX;
    header[Key::NOTIFICATION_CTX_ID] = notificationCtxId;
    // payload_type and payload_size appear only when the description has bytes; an empty
    // description gives a frame with no payload section.
    return Message::encode(std::move(header), payload);
}

MessageMethod PutNotificationContext::getMethod() const
{
    return PUT_NOTIFICATION_CTX;
}

TypedPayloadPtr PutNotificationContext::getPayload() const
{
    return payload;
}

const std::string& PutNotificationContext::getNotificationCtxId() const
{
    return notificationCtxId;
}

DeleteNotificationContext::DeleteNotificationContext(std::string_view notificationCtxId, std::string_view id)
    : Message(id), notificationCtxId(notificationCtxId)
{
}

lumo::TNRawBytesPtr DeleteNotificationContext::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::DELETE_NOTIFICATION_CTX;
    header[Key::NOTIFICATION_CTX_ID] = notificationCtxId;
    // The empty optional means no payload fields and no payload section.
    return Message::encode(std::move(header), {});
}

MessageMethod DeleteNotificationContext::getMethod() const
{
    return DELETE_NOTIFICATION_CTX;
}

const std::string& DeleteNotificationContext::getNotificationCtxId() const
{
    return notificationCtxId;
}

}  // namespace lumo::pellwire::messages
