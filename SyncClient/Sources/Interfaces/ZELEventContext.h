#pragma once

#import <Foundation/Foundation.h>

#include <memory>

namespace lumo {
struct TSEventContext;
}

/// What a delegate message reports: the completion of an operation this client started, or a
/// change that came from elsewhere. Immutable: may be read on any thread.
@interface ZELEventContext : NSObject
{
    std::shared_ptr<lumo::TSEventContext> _contextInternal;
}

/// The object's own copy of the core record.
@property (nonatomic, readonly) std::shared_ptr<lumo::TSEventContext> contextInternal;

- (instancetype)initWithEventContextInternal:(lumo::TSEventContext)context;

/// YES for the completion of an operation of this client; NO for remote changes and for changes
/// that the object found by itself.
- (BOOL)isLocal;

@end
