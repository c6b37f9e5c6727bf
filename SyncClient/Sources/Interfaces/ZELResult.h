#pragma once

#import <Foundation/Foundation.h>

#import "ZELError.h"

namespace lumo {
struct TErrorInfo;
}

/// The outcome of every completion block: successful, or failed with an error. Made once and
/// never changed: safe to pass between threads.
@interface ZELResult : NSObject
{
    ZELError* _error;
}

/// nil for success.
@property (nonatomic, readonly, retain) ZELError* error;

+ (instancetype)resultWithError:(ZELError*)error;
/// Successful for an empty record, else failed with its error.
+ (instancetype)resultWithErrorInfo:(const lumo::TErrorInfo&)errorInfo;
/// Failed with code 1400, status 0 and `message`.
+ (instancetype)resultWithInternalErrorMessage:(NSString*)message;
/// Failed with code 1400, status 0 and "An unspecified error occurred.".
+ (instancetype)resultWithUnspecifiedError;

- (instancetype)initWithError:(ZELError*)error;

/// YES when there is no error.
- (BOOL)isSuccessful;

@end
