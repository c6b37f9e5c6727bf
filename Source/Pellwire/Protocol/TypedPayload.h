#pragma once

// The byte forms that cross the protocol: a whole frame (TNRawBytesPtr) and a message payload with its
// media type (TypedPayload). Both are shared, never copied; their bytes must not change while a frame is
// being written from them or read.

#include <memory>
#include <string>
#include <vector>

#include "HttpTransport/ITNPayload.h"

namespace lumo {

/// One whole Pellwire frame: what every message encodes to and what the transport sends and receives.
using TNRawBytesPtr = std::shared_ptr<std::vector<char>>;

namespace pellwire {

struct TypedPayload
{
    std::string type;                       ///< media type, for example "application/json"
    std::shared_ptr<lumo::ITNPayload> payload;  ///< the bytes; may be empty
};

using TypedPayloadPtr = std::shared_ptr<TypedPayload>;

}  // namespace pellwire
}  // namespace lumo
