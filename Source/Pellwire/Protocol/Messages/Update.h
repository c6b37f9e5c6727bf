#pragma once

// Hands the gateway a new access token during a session. Immutable; encodes on any thread.

#include <string>
#include <string_view>

#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo::pellwire::messages {

class Update : public Message
{
public:
    Update(std::string_view token, std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;
    virtual const std::string& getToken() const;

private:
    const std::string token;
};

}  // namespace lumo::pellwire::messages
