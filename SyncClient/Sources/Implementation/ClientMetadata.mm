#import "ClientMetadata.h"

#import "FoundationStrings.h"
#import "OrvaloSyncClient.h"
#import "Sysctl.h"
#import "UIKit.h"

#include <vector>

namespace lumo::platform {

namespace {

/// The text of `value` when it is a string, else "".
std::string text(id value)
{
    std::string bytes;
    if ([value isKindOfClass:[NSString class]])
        bytesFromString(value, bytes);
    return bytes;
}

}  // namespace

std::string hw_machine()
{
    size_t size = 0;
    if (sysctlbyname("hw.machine", nullptr, &size, nullptr, 0) != 0 || size == 0)
        return {};
    std::vector<char> buffer(size);
    if (sysctlbyname("hw.machine", buffer.data(), &size, nullptr, 0) != 0)
        return {};
    buffer.back() = '\0';  // whatever the value, it ends inside the buffer
    return std::string(buffer.data());
}

lumo::ClientMetadata clientMetadata(NSString* environment, NSString* environmentVersion, UIDevice* device,
                                    NSDictionary* info)
{
    lumo::ClientMetadata metadata;
    metadata.environmentName = text(environment);
    metadata.environmentVersion = text(environmentVersion);
    metadata.osName = text([device systemName]);
    metadata.osVersion = text([device systemVersion]);
    metadata.osArchitecture = std::string();
    metadata.deviceModel = text([device model]);
    metadata.deviceVendor = std::string("Apple");
    metadata.deviceType = hw_machine();
    metadata.applicationName = text([info objectForKey:@"CFBundleName"]);
    metadata.applicationVersion = text([info objectForKey:@"CFBundleShortVersionString"]);
    metadata.sdkType = std::string("sync");
    metadata.sdkName = std::string("native");
    metadata.sdkVersion = text([OrvaloSyncClient sdkVersion]);
    return metadata;
}

NSString* platformIdentifier(UIDevice* device)
{
    std::string machine = hw_machine();
    return [NSString stringWithFormat:@"iOS|%@|Apple|%s|%@", [OrvaloSyncClient sdkVersion],
                                      machine.empty() ? "N/A" : machine.c_str(), [device systemVersion]];
}

}  // namespace lumo::platform
