/*
 * Provides sysctlbyname for "hw.machine" only, answering uname's machine field unless a test set
 * an override through setMachineName. A mutex guards the override. Callers follow the platform
 * protocol: first ask for the size, then copy into a buffer of that size.
 */
#include "Sysctl.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/utsname.h>

namespace {

std::mutex machineMutex;
std::optional<std::string> machineOverride;

std::string machineName()
{
    {
        // Only the override is read under the lock; uname runs after it is released.
        std::lock_guard<std::mutex> lock(machineMutex);
        if (machineOverride)
            return *machineOverride;
    }
    struct utsname name = {};
    // A uname failure gives an empty value, and so size 0.
    if (uname(&name) != 0)
        return {};
    return name.machine;
}

}  // namespace

extern "C" int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t)
{
    if (!name || std::strcmp(name, "hw.machine") != 0)
    {
        errno = ENOENT;
        return -1;
    }
    if (newp)
    {
        errno = EPERM;
        return -1;
    }
    const std::string value = machineName();
    // The size counts the NUL: "x86_64" gives 7.
    const std::size_t size = value.empty() ? 0 : value.size() + 1;
    // Without a length pointer the call succeeds and writes nothing.
    if (!oldlenp)
        return 0;
    if (oldp)
    {
        // A buffer that is too small fails with ENOMEM and is left untouched.
        if (*oldlenp < size)
        {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(oldp, value.c_str(), size);
    }
    *oldlenp = size;
    return 0;
}

namespace lumo::standin {

void setMachineName(std::optional<std::string> name)
{
    std::lock_guard<std::mutex> lock(machineMutex);
    machineOverride = std::move(name);
}

}  // namespace lumo::standin
