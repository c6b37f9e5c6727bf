#pragma once

#import <Foundation/Foundation.h>

#import "ZELLogLevel.h"
#import "ZELResult.h"

#include "Sync/TSOperationResult.h"

#include <functional>
#include <memory>

namespace lumo {
class ITSJsonObject;
}

/// Conversions between the core's JSON objects and Foundation, and between the public and the
/// logging library's log levels. Stateless: any thread (with an autorelease pool).
///
/// JSON crosses value by value: objects become dictionaries and back, arrays arrays, strings
/// strings, null NSNull, booleans boolean numbers, and integers keep all 64 bits (signed, or
/// unsigned above the signed range). Nesting deeper than 256 levels is refused.
@interface ZELHelpers : NSObject

/// The object's members as a dictionary; nil for an empty pointer, and nil after logging
/// "Error parsing JSON: " at critical level when the data is not a JSON object.
+ (NSDictionary*)localDataFromInternal:(const std::shared_ptr<const lumo::ITSJsonObject>&)object;

/// As `localDataFromInternal:`, with every container mutable.
+ (NSMutableDictionary*)mutableLocalDataFromInternal:(const std::shared_ptr<const lumo::ITSJsonObject>&)object;

/// A new core object with the dictionary's members; an empty pointer for nil, and an empty pointer
/// after logging "Error serializing to JSON: " at critical level when a value cannot be written as
/// JSON (a date, NaN or infinity, a key that is no string, nesting too deep).
+ (std::shared_ptr<lumo::ITSJsonObject>)internalJsonObjectFromLocalData:(NSDictionary*)data;

/// A deep copy in which every dictionary and array is mutable.
+ (NSMutableDictionary*)deepMutableCopyOfDictionary:(NSDictionary*)dictionary;

/// The bridge from a core operation without a value to the application's completion: the callable
/// answered keeps a copy of `completion`; each call makes the result from the core result's error
/// record on the calling (core) thread (an empty record is success, whatever the success flag
/// says) and queues the completion with it on the main queue, never running it inside the call.
/// A nil completion gives a callable that does nothing.
+ (std::function<void(lumo::TSOperationResult<void>)>)fulfillForSimpleResultCallbackWithCompletion:
    (void (^)(ZELResult* result))completion;

/// The logging library's level for a public level: 6 - level, and 0 (trace) beyond 6.
+ (NSUInteger)internalLogLevelFrom:(ZELLogLevel)level;

/// The public level for a logging library level: 6 - level, and 6 beyond 6.
+ (ZELLogLevel)logLevelFromInternal:(NSUInteger)level;

@end
