#pragma once

// A message that carries nothing but its id. Immutable; encodes on any thread.

#include <string_view>

#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo::pellwire::messages {

class Ping : public Message
{
public:
    explicit Ping(std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;
};

}  // namespace lumo::pellwire::messages
