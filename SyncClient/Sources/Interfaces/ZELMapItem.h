#pragma once

#import <Foundation/Foundation.h>

#include <memory>

namespace lumo {
class ITSMapItem;
}

/// One item of a map, as a completion, a page or a delegate receives it. A snapshot: the core
/// record does not change, and every read converts it anew. May be read on any thread.
@interface ZELMapItem : NSObject
{
    std::shared_ptr<const lumo::ITSMapItem> _mapItemInternal;
}

@property (nonatomic, readonly) std::shared_ptr<const lumo::ITSMapItem> mapItemInternal;

/// nil for an empty pointer.
- (instancetype)initWithMapItemInternal:(std::shared_ptr<const lumo::ITSMapItem>)item;

/// The key, read as UTF-8.
- (NSString*)getKey;
/// The item's data; nil when it cannot be converted (logged).
- (NSDictionary*)getData;
/// The core's expiration date, unchanged in unit.
- (double)getExpirationTimestamp;

@end
