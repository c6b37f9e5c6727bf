#import "ZELResult.h"

#import "FoundationStrings.h"

#include "Common/ErrorInfo.h"

namespace {
constexpr std::uint32_t kInternalErrorCode = 1400;
}

@implementation ZELResult

@synthesize error = _error;

+ (instancetype)resultWithError:(ZELError*)error
{
    return [[[self alloc] initWithError:error] autorelease];
}

+ (instancetype)resultWithErrorInfo:(const lumo::TErrorInfo&)errorInfo
{
    return [self resultWithError:[ZELError errorObjectFromErrorInfo:errorInfo]];
}

+ (instancetype)resultWithInternalErrorMessage:(NSString*)message
{
    std::string text;
    lumo::platform::bytesFromString(message, text);
    return [self resultWithErrorInfo:lumo::TErrorInfo(0, kInternalErrorCode, std::move(text))];
}

+ (instancetype)resultWithUnspecifiedError
{
    return [self resultWithInternalErrorMessage:@"An unspecified error occurred."];
}

- (instancetype)initWithError:(ZELError*)error
{
    if ((self = [super init]))
        _error = [error retain];
    return self;
}

- (void)dealloc
{
    [_error release];
    [super dealloc];
}

- (BOOL)isSuccessful
{
    return _error == nil;
}

- (NSString*)description
{
    return [NSString stringWithFormat:@"<%@: %p, isSuccessful: %@, error: %@>", NSStringFromClass([self class]), self,
                                      [self isSuccessful] ? @"true" : @"false", _error];
}

@end
