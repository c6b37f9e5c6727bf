#pragma once

#import <Foundation/Foundation.h>

#include <string>
#include <unordered_map>

namespace lumo::platform {

/// The four service addresses of `region` (`LUMORegistrationServiceAddr`,
/// `LUMOPellwireServiceAddr`, `LUMODataServiceAddr`, `LUMOSubscriptionServiceAddr`, the last two
/// equal), or nil when the region is empty or holds anything but lower-case letters, digits and
/// "-": it becomes part of host names. Autoreleased.
NSDictionary* serviceConfiguration(NSString* region);

/// Where the library's framework is looked for: inside an application extension (a main bundle
/// whose path extension is "appex") the application two levels up, else the main bundle itself.
NSURL* frameworkHostURL(NSURL* mainBundleURL);

/// UTF-8 keys and values of `dictionary`; entries that are not two strings are left out, and of
/// keys with equal bytes the first kept.
std::unordered_map<std::string, std::string> mapFromStringDictionary(NSDictionary* dictionary);

}  // namespace lumo::platform
