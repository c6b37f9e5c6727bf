#pragma once

#import <Foundation/Foundation.h>

#import "ZELConstants.h"

#include <cstdint>
#include <memory>

namespace lumo {
struct TSOpenOptions;
}

/// Whether a list or map open brings the collection's items along.
typedef NS_ENUM(NSInteger, ZELSynchronizationStrategy) {
    ZELSynchronizationStrategyOnDemand = 0,
    ZELSynchronizationStrategyPrefetch = 1,
};

/// What to open and how: a builder over the record the sync client reads. `init` creates a new
/// object without a unique name, on demand, with no time to live. Setters write in place and
/// answer the receiver, so calls chain; a caller that already holds the record sees the change.
@interface ZELOpenOptions : NSObject
{
    std::shared_ptr<lumo::TSOpenOptions> _optionsInternal;
}

@property (nonatomic) std::shared_ptr<lumo::TSOpenOptions> optionsInternal;

/// Creates a new object; `name` (neither nil nor "") becomes its unique name.
+ (instancetype)createWithUniqueName:(NSString*)name;
/// Opens the object with that unique name, creating it when missing; nil for nil or "".
+ (instancetype)withUniqueName:(NSString*)name;
/// Opens an existing object by SID or unique name; nil for nil or "".
+ (instancetype)openWithSidOrUniqueName:(NSString*)sidOrUniqueName;

/// Prefetch for exactly `ZELSynchronizationStrategyPrefetch`, on demand for any other value.
- (instancetype)synchronizationStrategy:(ZELSynchronizationStrategy)strategy;
/// Seconds to live of a created object, kept bit for bit: 4294967295 reads as -1, no time to live.
/// `ZELDurationInfinity` (0) stands for no expiry.
- (instancetype)ttl:(std::uint32_t)ttl;

- (NSString*)sidOrUniqueName;
- (ZELSynchronizationStrategy)strategy;
/// 0 when none is set.
- (std::uint32_t)ttl;

@end
