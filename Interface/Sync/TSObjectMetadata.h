#pragma once

#include <cstdint>

namespace lumo {

/// Metadata of an object or item that a write request may carry. Shared between the caller that
/// made it and the operation that sends it; nothing changes it once it is handed over.
struct TSObjectMetadata
{
    TSObjectMetadata() = default;
    explicit TSObjectMetadata(std::int32_t timeToLive) : ttl(timeToLive) {}

    /// Time to live in seconds; -1 when unset (the request then carries none).
    std::int32_t ttl = -1;
};

// One type per kind of object and item, so that an item's metadata cannot be handed to a call
// that expects the collection's (or a document's). Each holds the one field above.
struct TSDocumentMetadata : TSObjectMetadata
{
    using TSObjectMetadata::TSObjectMetadata;
};

struct TSListMetadata : TSObjectMetadata
{
    using TSObjectMetadata::TSObjectMetadata;
};

struct TSMapMetadata : TSObjectMetadata
{
    using TSObjectMetadata::TSObjectMetadata;
};

struct TSListItemMetadata : TSObjectMetadata
{
    using TSObjectMetadata::TSObjectMetadata;
};

struct TSMapItemMetadata : TSObjectMetadata
{
    using TSObjectMetadata::TSObjectMetadata;
};

}  // namespace lumo
