#pragma once

// Tells the client something about its own session, for example "token_about_to_expire". Immutable;
// encodes on any thread.

#include <string>
#include <string_view>

#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo::pellwire::messages {

class ClientUpdate : public Message
{
public:
    ClientUpdate(std::string_view clientUpdateType, std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;
    const std::string& getClientUpdateType() const;

private:
    const std::string clientUpdateType;
};

}  // namespace lumo::pellwire::messages
