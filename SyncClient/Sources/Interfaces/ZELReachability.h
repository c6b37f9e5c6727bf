#pragma once

#import <Foundation/Foundation.h>

#import "SCNetworkReachability.h"

typedef NS_ENUM(NSInteger, ZELNetworkStatus) {
    ZELNotReachable = 0,
    ZELReachableViaWiFi = 1,
    ZELReachableViaWWAN = 2,
};

/// A watcher of the network's reachability. Once started it posts
/// kZELReachabilityChangedNotification, with itself as the object, on every change; it is started
/// and stopped on the thread whose run loop delivers its changes (the main thread).
@interface ZELReachability : NSObject
{
    SCNetworkReachabilityRef _reference;
}

/// nil when the platform cannot watch the host.
+ (instancetype)reachabilityWithHostName:(NSString*)hostName;
+ (instancetype)reachabilityWithAddress:(const struct sockaddr*)address;
/// Watches the zero IPv4 address: any route at all.
+ (instancetype)reachabilityForInternetConnection;

/// YES when changes will be posted.
- (BOOL)startNotifier;
- (void)stopNotifier;
- (ZELNetworkStatus)currentReachabilityStatus;
- (ZELNetworkStatus)networkStatusForFlags:(SCNetworkReachabilityFlags)flags;
- (BOOL)connectionRequired;

@end
