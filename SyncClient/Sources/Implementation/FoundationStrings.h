#pragma once

#import <Foundation/Foundation.h>

#include <string>

namespace lumo::platform {

/// The text of `bytes` read as UTF-8; bytes that are not valid UTF-8 are read as Latin-1 instead,
/// so a text never turns into nil. Autoreleased. Any thread with an autorelease pool.
NSString* stringFromBytes(const std::string& bytes);

/// The UTF-8 bytes of `string`, NUL characters included; false for nil or a string that has no
/// UTF-8 form (an unpaired surrogate).
bool bytesFromString(NSString* string, std::string& out);

/// The UTF-8 bytes of `string` up to its first NUL, as the core takes names and keys; "" for nil.
std::string keyFromString(NSString* string);

}  // namespace lumo::platform
