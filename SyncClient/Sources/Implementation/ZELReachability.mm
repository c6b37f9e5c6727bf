#import "ZELReachability.h"

#import "ZELConstants.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

void reachabilityCallback(SCNetworkReachabilityRef, SCNetworkReachabilityFlags, void* info)
{
    id watcher = static_cast<id>(info);
    if (![watcher isKindOfClass:[ZELReachability class]])
        return;
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    [[NSNotificationCenter defaultCenter] postNotificationName:kZELReachabilityChangedNotification object:watcher];
    [pool drain];
}

}  // namespace

@implementation ZELReachability

- (instancetype)initWithReference:(SCNetworkReachabilityRef)reference
{
    if (!reference)
    {
        [self release];
        return nil;
    }
    self = [super init];
    if (!self)
    {
        CFRelease(reference);
        return nil;
    }
    _reference = reference;
    return self;
}

+ (instancetype)reachabilityWithHostName:(NSString*)hostName
{
    SCNetworkReachabilityRef reference = SCNetworkReachabilityCreateWithName(nullptr, [hostName UTF8String]);
    return [[[self alloc] initWithReference:reference] autorelease];
}

+ (instancetype)reachabilityWithAddress:(const struct sockaddr*)address
{
    SCNetworkReachabilityRef reference = SCNetworkReachabilityCreateWithAddress(nullptr, address);
    return [[[self alloc] initWithReference:reference] autorelease];
}

+ (instancetype)reachabilityForInternetConnection
{
    sockaddr_in zeroAddress;
    std::memset(&zeroAddress, 0, sizeof(zeroAddress));
    zeroAddress.sin_family = AF_INET;
    return [self reachabilityWithAddress:reinterpret_cast<const sockaddr*>(&zeroAddress)];
}

- (BOOL)startNotifier
{
    // The watcher is the context without a retain: dealloc stops the notifier first.
    SCNetworkReachabilityContext context = {0, self, nullptr, nullptr, nullptr};
    if (!SCNetworkReachabilitySetCallback(_reference, reachabilityCallback, &context))
        return NO;
    return SCNetworkReachabilityScheduleWithRunLoop(_reference, [NSRunLoop currentRunLoop], NSDefaultRunLoopMode)
               ? YES
               : NO;
}

- (void)stopNotifier
{
    if (_reference)
        SCNetworkReachabilityUnscheduleFromRunLoop(_reference, [NSRunLoop currentRunLoop], NSDefaultRunLoopMode);
}

- (ZELNetworkStatus)networkStatusForFlags:(SCNetworkReachabilityFlags)flags
{
    if (!(flags & kSCNetworkReachabilityFlagsReachable))
        return ZELNotReachable;
    if (flags & kSCNetworkReachabilityFlagsIsWWAN)
        return ZELReachableViaWWAN;
    if (!(flags & kSCNetworkReachabilityFlagsConnectionRequired))
        return ZELReachableViaWiFi;
    const bool automatic =
        (flags & (kSCNetworkReachabilityFlagsConnectionOnTraffic | kSCNetworkReachabilityFlagsConnectionOnDemand)) != 0;
    if (automatic && !(flags & kSCNetworkReachabilityFlagsInterventionRequired))
        return ZELReachableViaWiFi;
    return ZELNotReachable;
}

- (ZELNetworkStatus)currentReachabilityStatus
{
    SCNetworkReachabilityFlags flags = 0;
    if (!SCNetworkReachabilityGetFlags(_reference, &flags))
        return ZELNotReachable;
    return [self networkStatusForFlags:flags];
}

- (BOOL)connectionRequired
{
    SCNetworkReachabilityFlags flags = 0;
    if (!SCNetworkReachabilityGetFlags(_reference, &flags))
        return NO;
    return (flags & kSCNetworkReachabilityFlagsConnectionRequired) ? YES : NO;
}

- (void)dealloc
{
    [self stopNotifier];
    SCNetworkReachabilitySetCallback(_reference, nullptr, nullptr);
    CFRelease(_reference);
    [super dealloc];
}

@end
