#pragma once

#import <Foundation/Foundation.h>

#include <cstdint>
#include <memory>

namespace lumo {
class ITSListItem;
}

/// One item of a list, as a completion, a page or a delegate receives it. A snapshot: the core
/// record does not change, and every read converts it anew. May be read on any thread.
@interface ZELListItem : NSObject
{
    std::shared_ptr<const lumo::ITSListItem> _listItemInternal;
}

@property (nonatomic, readonly) std::shared_ptr<const lumo::ITSListItem> listItemInternal;

/// nil for an empty pointer.
- (instancetype)initWithListItemInternal:(std::shared_ptr<const lumo::ITSListItem>)item;

- (std::int64_t)getIndex;
/// The item's data; nil when it cannot be converted (logged).
- (NSDictionary*)getData;
/// The core's expiration date, unchanged in unit.
- (double)getExpirationTimestamp;

@end
