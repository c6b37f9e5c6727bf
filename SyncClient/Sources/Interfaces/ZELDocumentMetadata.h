#pragma once

#import <Foundation/Foundation.h>

#include <cstdint>
#include <memory>

namespace lumo {
struct TSDocumentMetadata;
}

/// The metadata that a write of a document carries: a time to live in seconds. Made once by `init` (no
/// time to live, -1) or `withTtl:`, never changed after; the record is shared with the core,
/// which reads it on its own threads.
@interface ZELDocumentMetadata : NSObject
{
    std::shared_ptr<lumo::TSDocumentMetadata> _objectMetadataInternal;
}

/// The record handed to the core.
@property (nonatomic, readonly) std::shared_ptr<lumo::TSDocumentMetadata> objectMetadataInternal;

/// Metadata with the time to live `ttl`, stored as given (0 and negative values too).
+ (instancetype)withTtl:(std::int32_t)ttl;

/// Metadata without a time to live (-1).
- (instancetype)init;

- (std::int32_t)ttl;

@end
