#import "ZELError.h"

#import "FoundationStrings.h"

#include "Common/ErrorInfo.h"

namespace {

ZELError* makeError(NSString* message, NSInteger code, std::uint32_t status)
{
    NSDictionary* userInfo = [NSDictionary dictionaryWithObjectsAndKeys:
        message, NSLocalizedDescriptionKey,
        message, ZELErrorMsgKey,
        [NSNumber numberWithUnsignedInt:status], ZELErrorStatus,
        nil];
    return [[[ZELError alloc] initWithDomain:ZELErrorDomain code:code userInfo:userInfo] autorelease];
}

}  // namespace

@implementation ZELError

+ (instancetype)errorObjectFromErrorInfo:(const lumo::TErrorInfo&)errorInfo
{
    if (!errorInfo.isError())
        return nil;
    return makeError(lumo::platform::stringFromBytes(errorInfo.message), errorInfo.code, errorInfo.status);
}

+ (instancetype)errorObjectWithErrorString:(NSString*)message errorCode:(NSInteger)code
{
    return makeError(message ? message : @"", code, 0);
}

@end
