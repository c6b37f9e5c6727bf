#pragma once

#include <cstdint>

namespace lumo {

/// Metadata of an object or item that a write request may carry.
struct TSObjectMetadata
{
    /// Time to live in seconds; -1 when unset (the request then carries none).
    std::int32_t ttl = -1;
};

}  // namespace lumo
