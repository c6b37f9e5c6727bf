/*
 * Checks that isAtService accepts a location only when its scheme, host and port match the service
 * base. An explicit 443 matches an omitted https port, and case differences are accepted. Changed
 * ports or schemes, longer hosts, user-info prefixes, relative paths and unparsable text are all
 * rejected.
 */
#include <gtest/gtest.h>

#include "Common/ServiceAddress.h"

namespace lumo {
namespace {

TEST(ServiceAddress, SameSchemeHostAndPortOnly)
{
    struct Case
    {
        const char* location;
        bool accepted;
    } cases[] = {
        {"https://ers.example.test/v1/registrations/RG1", true},
        {"HTTPS://ERS.example.test:443/v1/registrations/RG1", true},
        {"https://ers.example.test:8443/v1/registrations/RG1", false},
        {"http://ers.example.test/v1/registrations/RG1", false},
        {"https://ers.example.test.evil/v1/registrations/RG1", false},
        {"https://evil@other.test/v1", false},
        {"https://ers.example.test@other.test/v1", false},
        {"/v1/registrations/RG1", false},
        {"not a uri at all", false},
    };
    for (const auto& c : cases) {
        // The location is streamed on failure so the failing case can be identified.
        EXPECT_EQ(isAtService(c.location, "https://ers.example.test"), c.accepted) << c.location;
    }
}

}  // namespace
}  // namespace lumo
