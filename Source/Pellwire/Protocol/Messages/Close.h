#pragma once

// Ends a session with a status record and an optional payload; both sides send it. Immutable; encodes on
// any thread. The payload is written only when it has bytes.

#include <string_view>

#include "Pellwire/Protocol/Messages/Message.h"
#include "Pellwire/Protocol/Messages/Status.h"

namespace lumo::pellwire::messages {

class Close : public Message
{
public:
    Close(const Status& status, const TypedPayloadPtr& payload, std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;
    TypedPayloadPtr getPayload() const override;
    virtual const Status& getStatus() const;

private:
    const Status status;
    const TypedPayloadPtr payload;
};

}  // namespace lumo::pellwire::messages
