#pragma once

#import <Foundation/Foundation.h>

#include "Pellwire/Protocol/Messages/ClientMetadata.h"

#include <string>

@class UIDevice;

namespace lumo::platform {

/// The sysctl value "hw.machine" (the device's hardware name), or the empty string when it has
/// none or cannot be read. Any thread.
std::string hw_machine();

/// What the session start tells the gateway about the application, the device and the library:
/// all thirteen fields present, "" for every value that is nil or missing, the OS architecture
/// always "". `info` is the application bundle's info dictionary. Any thread with an autorelease
/// pool.
lumo::ClientMetadata clientMetadata(NSString* environment, NSString* environmentVersion, UIDevice* device,
                                    NSDictionary* info);

/// "iOS|<SDK version>|Apple|<hw.machine, or N/A when empty>|<OS version of the device>".
NSString* platformIdentifier(UIDevice* device);

}  // namespace lumo::platform
