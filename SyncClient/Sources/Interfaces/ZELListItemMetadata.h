#pragma once

#import "ZELDocumentMetadata.h"

#include <cstdint>
#include <memory>

namespace lumo {
struct TSListItemMetadata;
}

/// The metadata of a write of a list item; made and shared as `ZELDocumentMetadata` is.
@interface ZELListItemMetadata : NSObject
{
    std::shared_ptr<lumo::TSListItemMetadata> _objectMetadataInternal;
}

@property (nonatomic, readonly) std::shared_ptr<lumo::TSListItemMetadata> objectMetadataInternal;

+ (instancetype)withTtl:(std::int32_t)ttl;

- (instancetype)init;

- (std::int32_t)ttl;

@end
