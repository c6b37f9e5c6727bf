#pragma once

// Registers or refreshes (PutNotificationContext) and removes (DeleteNotificationContext) a notification
// context with the gateway. Immutable; encode on any thread.

#include <string>
#include <string_view>

#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo::pellwire::messages {

class PutNotificationContext : public Message
{
public:
    /// payload: the context's description, a JSON text of type "application/json".
    PutNotificationContext(std::string_view notificationCtxId, const TypedPayloadPtr& payload, std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;
    TypedPayloadPtr getPayload() const override;
    virtual const std::string& getNotificationCtxId() const;

private:
    const std::string notificationCtxId;
    const TypedPayloadPtr payload;
};

class DeleteNotificationContext : public Message
{
public:
    DeleteNotificationContext(std::string_view notificationCtxId, std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;
    virtual const std::string& getNotificationCtxId() const;

private:
    const std::string notificationCtxId;
};

}  // namespace lumo::pellwire::messages
