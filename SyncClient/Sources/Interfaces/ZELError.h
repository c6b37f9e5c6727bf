#pragma once

#import <Foundation/Foundation.h>

#import "ZELConstants.h"

namespace lumo {
struct TErrorInfo;
}

/// The one error class of the API. Its domain is always ZELErrorDomain and its code the error
/// code; its user info holds exactly the message (under NSLocalizedDescriptionKey and
/// ZELErrorMsgKey) and the status as an unsigned number (under ZELErrorStatus). Immutable: safe
/// to pass between threads.
@interface ZELError : NSError

/// nil for an empty record (status 0, code 0, no message); otherwise an error with the record's
/// code, status and message. A message that is not valid UTF-8 is read byte for byte as Latin-1
/// rather than lost.
+ (instancetype)errorObjectFromErrorInfo:(const lumo::TErrorInfo&)errorInfo;

/// An error with `code`, status 0 and `message` (the empty string for nil).
+ (instancetype)errorObjectWithErrorString:(NSString*)message errorCode:(NSInteger)code;

@end
