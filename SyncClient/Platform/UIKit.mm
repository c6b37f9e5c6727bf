#import "UIKit.h"

#include <mutex>

#include <sys/utsname.h>

NSString* const UIApplicationWillTerminateNotification = @"UIApplicationWillTerminateNotification";
NSString* const UIApplicationWillEnterForegroundNotification = @"UIApplicationWillEnterForegroundNotification";

namespace {
std::mutex currentDeviceMutex;
UIDevice* replacedDevice = nil;  // retained while set
}  // namespace

@implementation UIDevice

@synthesize systemName = _systemName;
@synthesize systemVersion = _systemVersion;
@synthesize model = _model;

+ (UIDevice*)currentDevice
{
    {
        std::lock_guard<std::mutex> lock(currentDeviceMutex);
        if (replacedDevice)
            return [[replacedDevice retain] autorelease];
    }
    static UIDevice* device = [] {
        struct utsname name = {};
        uname(&name);
        return [[UIDevice alloc] initWithSystemName:[NSString stringWithUTF8String:name.sysname]
                                      systemVersion:[NSString stringWithUTF8String:name.release]
                                              model:@"Linux"];
    }();
    return device;
}

+ (void)standInSetCurrentDevice:(UIDevice*)device
{
    std::lock_guard<std::mutex> lock(currentDeviceMutex);
    [device retain];
    [replacedDevice release];
    replacedDevice = device;
}

- (instancetype)initWithSystemName:(NSString*)systemName systemVersion:(NSString*)systemVersion model:(NSString*)model
{
    if ((self = [super init]))
    {
        _systemName = [systemName copy];
        _systemVersion = [systemVersion copy];
        _model = [model copy];
    }
    return self;
}

- (void)dealloc
{
    [_systemName release];
    [_systemVersion release];
    [_model release];
    [super dealloc];
}

@end
