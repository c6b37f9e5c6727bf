#pragma once

#include <string>

namespace lumo {

/// Whether `location` (an absolute URL a service handed back, such as a "Location" header)
/// names the same service as `serviceBase`, the address the client is configured with: same
/// scheme and host (letter case aside) and same port, a missing port standing for the scheme's
/// standard one. Relative or unparsable texts are not at the service. Callers follow a returned
/// URL only when this holds, so that a service answer cannot send requests (and the token that
/// travels with them) anywhere else.
bool isAtService(const std::string& location, const std::string& serviceBase);

}  // namespace lumo
