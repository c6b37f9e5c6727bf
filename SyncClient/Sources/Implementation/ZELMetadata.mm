// The three metadata classes differ only in the core record they hold; one definition serves them.

#import "ZELDocumentMetadata.h"
#import "ZELListItemMetadata.h"
#import "ZELMapItemMetadata.h"

#include "Sync/TSObjectMetadata.h"

#define ZEL_METADATA_IMPLEMENTATION(Name, Record)                                                   \
    @implementation Name                                                                             \
                                                                                                     \
    @synthesize objectMetadataInternal = _objectMetadataInternal;                                    \
                                                                                                     \
    +(instancetype)withTtl : (std::int32_t)ttl                                                       \
    {                                                                                                \
        Name* metadata = [[[self alloc] init] autorelease];                                          \
        metadata->_objectMetadataInternal->ttl = ttl;                                                \
        return metadata;                                                                             \
    }                                                                                                \
                                                                                                     \
    -(instancetype)init                                                                              \
    {                                                                                                \
        if ((self = [super init]))                                                                   \
            _objectMetadataInternal = std::make_shared<Record>();                                    \
        return self;                                                                                 \
    }                                                                                                \
                                                                                                     \
    -(std::int32_t)ttl                                                                               \
    {                                                                                                \
        return _objectMetadataInternal->ttl;                                                         \
    }                                                                                                \
                                                                                                     \
    -(NSString*)description                                                                          \
    {                                                                                                \
        return [NSString stringWithFormat:@"<%@: %p, ttl: %d>", NSStringFromClass([self class]), self, \
                                          static_cast<int>([self ttl])];                             \
    }                                                                                                \
                                                                                                     \
    @end

ZEL_METADATA_IMPLEMENTATION(ZELDocumentMetadata, lumo::TSDocumentMetadata)
ZEL_METADATA_IMPLEMENTATION(ZELListItemMetadata, lumo::TSListItemMetadata)
ZEL_METADATA_IMPLEMENTATION(ZELMapItemMetadata, lumo::TSMapItemMetadata)
