#pragma once

#import <Foundation/Foundation.h>

#include <cstdint>

/// The domain of every error the API reports.
FOUNDATION_EXPORT NSString* const ZELErrorDomain;
/// User-info key of an error's message (the same text as its localized description).
FOUNDATION_EXPORT NSString* const ZELErrorMsgKey;
/// User-info key of an error's status: the service's HTTP status, or 0.
FOUNDATION_EXPORT NSString* const ZELErrorStatus;
/// The code of the client's own creation and token-update failures.
FOUNDATION_EXPORT const std::int64_t ZELErrorGeneric;
/// The time to live that means no expiry.
FOUNDATION_EXPORT const std::int64_t ZELDurationInfinity;
/// Posted on the default notification center when a reachability watcher sees the network change;
/// the notification's object is the watcher.
FOUNDATION_EXPORT NSString* const kZELReachabilityChangedNotification;

FOUNDATION_EXPORT const double OrvaloSyncClientVersionNumber;
FOUNDATION_EXPORT const unsigned char OrvaloSyncClientVersionString[];
