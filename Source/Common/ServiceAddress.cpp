/*
 * Decides whether a location points at the same service as a base address: scheme, host and port
 * must all match, with scheme and host compared without regard to case.
 */
#include "Common/ServiceAddress.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>

#include "Common/TUri.h"

namespace lumo {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

bool isAtService(const std::string& location, const std::string& serviceBase)
{
    // Either text failing to parse, or lacking a scheme or host, answers false instead of
    // throwing.
    try {
        const TUri target(location);
        const TUri service(serviceBase);
        if (!target.scheme || !target.host || !service.scheme || !service.host) {
            return false;
        }
        auto portOf = [](const TUri& uri) -> std::uint32_t {
            if (uri.port) {
                return *uri.port;
            }
            TUri lowered = uri;
            lowered.scheme = lower(*uri.scheme);
            return lowered.schemeToStandardPort().value_or(0);
        };
        return lower(*target.scheme) == lower(*service.scheme) && lower(*target.host) == lower(*service.host) &&
               portOf(target) == portOf(service);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace lumo
