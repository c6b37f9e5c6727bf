#pragma once

#import <Foundation/Foundation.h>

/// How much the library logs, process-wide; each level includes the ones before it.
typedef NS_ENUM(NSUInteger, ZELLogLevel) {
    ZELLogLevelOff = 0,
    ZELLogLevelCritical = 1,
    ZELLogLevelError = 2,
    ZELLogLevelWarning = 3,
    ZELLogLevelInfo = 4,
    ZELLogLevelDebug = 5,
    ZELLogLevelTrace = 6,
};
