#import "FoundationStrings.h"

namespace lumo::platform {

NSString* stringFromBytes(const std::string& bytes)
{
    NSString* text = [[NSString alloc] initWithBytes:bytes.data() length:bytes.size() encoding:NSUTF8StringEncoding];
    if (!text)
        text = [[NSString alloc] initWithBytes:bytes.data() length:bytes.size() encoding:NSISOLatin1StringEncoding];
    return [text autorelease];
}

bool bytesFromString(NSString* string, std::string& out)
{
    NSData* data = [string dataUsingEncoding:NSUTF8StringEncoding];
    if (!data)
        return false;
    out.assign(static_cast<const char*>([data bytes]), [data length]);
    return true;
}

}  // namespace lumo::platform

namespace lumo::platform {

std::string keyFromString(NSString* string)
{
    const char* bytes = string ? [string UTF8String] : nullptr;
    return bytes ? std::string(bytes) : std::string();
}

}  // namespace lumo::platform
