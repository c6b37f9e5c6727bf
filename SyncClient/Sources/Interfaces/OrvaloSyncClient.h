#pragma once

#import <Foundation/Foundation.h>

#import "ZELLogLevel.h"

/// The client of the sync service. This part holds what is process-wide: the log level and the
/// library's name and version.
@interface OrvaloSyncClient : NSObject

/// Sets the process-wide log level, for every logger at once, when `logLevel` is between
/// ZELLogLevelOff and ZELLogLevelTrace; any other value is ignored. Logging is off until the
/// application raises the level. Any thread.
+ (void)setLogLevel:(ZELLogLevel)logLevel;
+ (ZELLogLevel)logLevel;

/// "orvalo-sync-ios"
+ (NSString*)sdkName;
/// "0.1.0"
+ (NSString*)sdkVersion;
/// "0.1.0.b1-local"
+ (NSString*)sdkVersionExtended;

- (NSString*)version;
- (NSString*)versionExtended;

@end
