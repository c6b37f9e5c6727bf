#import "ClientStartUp.h"

#import "FoundationStrings.h"

namespace lumo::platform {

namespace {

bool validRegion(NSString* region)
{
    std::string bytes;
    if (![region isKindOfClass:[NSString class]] || !bytesFromString(region, bytes) || bytes.empty())
        return false;
    for (char c : bytes)
    {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

NSString* address(NSString* label, NSString* region)
{
    return [NSString stringWithFormat:@"https://%@.%@.orvalo.com", label, region];
}

}  // namespace

NSDictionary* serviceConfiguration(NSString* region)
{
    if (!validRegion(region))
        return nil;
    NSString* data = address(@"sync", region);
    return [NSDictionary dictionaryWithObjectsAndKeys:address(@"ers", region), @"LUMORegistrationServiceAddr",
                                                      address(@"pellwire", region), @"LUMOPellwireServiceAddr",
                                                      data, @"LUMODataServiceAddr", data,
                                                      @"LUMOSubscriptionServiceAddr", nil];
}

NSURL* frameworkHostURL(NSURL* mainBundleURL)
{
    if ([[mainBundleURL pathExtension] isEqualToString:@"appex"])
        return [[mainBundleURL URLByDeletingLastPathComponent] URLByDeletingLastPathComponent];
    return mainBundleURL;
}

std::unordered_map<std::string, std::string> mapFromStringDictionary(NSDictionary* dictionary)
{
    std::unordered_map<std::string, std::string> map;
    for (id key in dictionary)
    {
        id value = [dictionary objectForKey:key];
        std::string keyBytes;
        std::string valueBytes;
        if (![key isKindOfClass:[NSString class]] || ![value isKindOfClass:[NSString class]] ||
            !bytesFromString(key, keyBytes) || !bytesFromString(value, valueBytes))
            continue;
        map.emplace(std::move(keyBytes), std::move(valueBytes));
    }
    return map;
}

}  // namespace lumo::platform
