#import "OrvaloSyncClient.h"

#import "ZELHelpers.h"

#include <spdlog/spdlog.h>

#include <atomic>

namespace {
std::atomic<NSUInteger> publicLogLevel{ZELLogLevelOff};
}

@implementation OrvaloSyncClient

+ (void)setLogLevel:(ZELLogLevel)logLevel
{
    if (logLevel > ZELLogLevelTrace)
        return;
    publicLogLevel = logLevel;
    spdlog::set_level(static_cast<spdlog::level::level_enum>([ZELHelpers internalLogLevelFrom:logLevel]));
}

+ (ZELLogLevel)logLevel
{
    return static_cast<ZELLogLevel>(publicLogLevel.load());
}

+ (NSString*)sdkName
{
    return @"orvalo-sync-ios";
}

+ (NSString*)sdkVersion
{
    return @"0.1.0";
}

+ (NSString*)sdkVersionExtended
{
    return @"0.1.0.b1-local";
}

- (NSString*)version
{
    return [OrvaloSyncClient sdkVersion];
}

- (NSString*)versionExtended
{
    return [OrvaloSyncClient sdkVersionExtended];
}

@end
