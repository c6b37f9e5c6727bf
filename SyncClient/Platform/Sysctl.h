#pragma once

// Stand-in for sysctlbyname, which Linux does not have. Only "hw.machine" is known: the machine
// name from uname (for example "x86_64"), or the value a test put in its place.

#include <cstddef>
#include <optional>
#include <string>

/// As on the platform: with `oldp` NULL, `*oldlenp` gets the value's size including its NUL (0 for
/// an empty value); otherwise the value is copied when it fits, else -1 (ENOMEM). An unknown name
/// or a new value gives -1 (ENOENT, EPERM). 0 on success.
extern "C" int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);

namespace lumo::standin {

/// Tests: the value "hw.machine" answers; no value brings back the real one.
void setMachineName(std::optional<std::string> name);

}  // namespace lumo::standin
