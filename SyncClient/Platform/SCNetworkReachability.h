#pragma once

// Stand-in for the network reachability service (SystemConfiguration). There is one network for
// the whole process, reachable at first; a test changes its flags, and every reference scheduled
// on a run loop then has its callback called with the new flags. Whatever run loop a reference is
// scheduled on, the callback runs from the main queue (Dispatch.h), where the API layer schedules
// its watcher. Calls are safe from any thread.

#import <Foundation/Foundation.h>

#include <cstddef>
#include <cstdint>

struct sockaddr;

typedef std::uint32_t SCNetworkReachabilityFlags;

enum : SCNetworkReachabilityFlags
{
    kSCNetworkReachabilityFlagsReachable = 1u << 1,
    kSCNetworkReachabilityFlagsConnectionRequired = 1u << 2,
    kSCNetworkReachabilityFlagsConnectionOnTraffic = 1u << 3,
    kSCNetworkReachabilityFlagsInterventionRequired = 1u << 4,
    kSCNetworkReachabilityFlagsConnectionOnDemand = 1u << 5,
    kSCNetworkReachabilityFlagsIsWWAN = 1u << 18,
};

typedef struct lumo_reachability* SCNetworkReachabilityRef;
typedef void (*SCNetworkReachabilityCallBack)(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags flags,
                                              void* info);

/// Only `info` is used: it is handed to the callback as it is, neither retained nor released.
typedef struct
{
    long version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    NSString* (*copyDescription)(const void* info);
} SCNetworkReachabilityContext;

/// A new reference (released with CFRelease), or NULL when a test made the next creation fail or
/// the name is NULL. The allocator is not used.
SCNetworkReachabilityRef SCNetworkReachabilityCreateWithName(const void* allocator, const char* nodename);
SCNetworkReachabilityRef SCNetworkReachabilityCreateWithAddress(const void* allocator, const struct sockaddr* address);

/// The network's flags; false when a test made them unreadable.
bool SCNetworkReachabilityGetFlags(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags* flags);

/// Sets (or with a NULL callback clears) the callback and its context.
bool SCNetworkReachabilitySetCallback(SCNetworkReachabilityRef target, SCNetworkReachabilityCallBack callback,
                                      SCNetworkReachabilityContext* context);

bool SCNetworkReachabilityScheduleWithRunLoop(SCNetworkReachabilityRef target, NSRunLoop* runLoop, NSString* mode);
/// A callback already queued for the reference does not run once it is unscheduled.
bool SCNetworkReachabilityUnscheduleFromRunLoop(SCNetworkReachabilityRef target, NSRunLoop* runLoop, NSString* mode);

void CFRelease(SCNetworkReachabilityRef target);

namespace lumo::standin {

/// The network's flags change: every scheduled reference with a callback gets one call, queued on
/// the main queue.
void setReachabilityFlags(SCNetworkReachabilityFlags flags);

/// Whether the flags can be read (true at first).
void setReachabilityFlagsReadable(bool readable);

/// The next creation of a reference answers NULL.
void failNextReachabilityCreate();

/// Back to a reachable, readable network with no pending failure.
void resetReachability();

}  // namespace lumo::standin
