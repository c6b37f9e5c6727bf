#pragma once

#import "ZELDocumentMetadata.h"

#include <cstdint>
#include <memory>

namespace lumo {
struct TSMapItemMetadata;
}

/// The metadata of a write of a map item; made and shared as `ZELDocumentMetadata` is.
@interface ZELMapItemMetadata : NSObject
{
    std::shared_ptr<lumo::TSMapItemMetadata> _objectMetadataInternal;
}

@property (nonatomic, readonly) std::shared_ptr<lumo::TSMapItemMetadata> objectMetadataInternal;

+ (instancetype)withTtl:(std::int32_t)ttl;

- (instancetype)init;

- (std::int32_t)ttl;

@end
