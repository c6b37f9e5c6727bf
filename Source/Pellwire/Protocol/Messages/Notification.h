#pragma once

// Brings a notification of a given message type to the client. Immutable; encodes on any thread.

#include <string>
#include <string_view>

#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo::pellwire::messages {

class Notification : public Message
{
public:
    Notification(std::string_view messageType, std::string_view notificationCtxId, const TypedPayloadPtr& payload,
                 std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;
    TypedPayloadPtr getPayload() const override;
    virtual const std::string& getMessageType() const;
    const std::string& getNotificationCtxId() const { return notificationCtxId; }

private:
    const std::string messageType;
    const std::string notificationCtxId;
    const TypedPayloadPtr payload;
};

}  // namespace lumo::pellwire::messages
