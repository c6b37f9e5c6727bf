#pragma once

#import <Foundation/Foundation.h>

#include <memory>

namespace lumo::platform {
class ObjectAnchor;
}

/// The base of the object wrappers that the library's threads reach without keeping them alive
/// (this runtime has no zeroing weak references): each owns an anchor that it clears as its last
/// reference goes, and an observer bridge holds only the anchor. Not for the application's use.
@interface ZELAnchoredObject : NSObject
{
    std::shared_ptr<lumo::platform::ObjectAnchor> _anchor;
}

/// Initialises the base and makes the anchor; releases the receiver and answers nil when
/// `present` is false (the wrapped core object is missing).
- (instancetype)initAnchored:(BOOL)present;

/// How bridges reach this wrapper without keeping it alive.
- (std::shared_ptr<lumo::platform::ObjectAnchor>)anchor;

@end
