#pragma once

// Stand-in for the parts of UIKit the API layer uses: the application life-cycle notification
// names and the device description. Nothing posts the notifications by itself: a program (a test,
// the demo) posts them on the default notification center as the system would.

#import <Foundation/Foundation.h>

extern NSString* const UIApplicationWillTerminateNotification;
extern NSString* const UIApplicationWillEnterForegroundNotification;

/// The device: on Linux the kernel's name and release stand for the system, and the model is
/// "Linux". Read-only once made; safe from any thread.
@interface UIDevice : NSObject
{
    NSString* _systemName;
    NSString* _systemVersion;
    NSString* _model;
}

/// The device the process runs on, or the one a test put in its place.
+ (UIDevice*)currentDevice;

@property (nonatomic, readonly, copy) NSString* systemName;
@property (nonatomic, readonly, copy) NSString* systemVersion;
@property (nonatomic, readonly, copy) NSString* model;

/// Tests: a device with the given values, any of them nil.
- (instancetype)initWithSystemName:(NSString*)systemName systemVersion:(NSString*)systemVersion model:(NSString*)model;

/// Tests: makes `device` the current device; nil brings back the real one.
+ (void)standInSetCurrentDevice:(UIDevice*)device;

@end
