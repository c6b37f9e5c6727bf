/*
 * Defines the wire names of token reissue reasons. Each name's position must equal its
 * TokenReissueReason value, because Reply::encode indexes this array by the enum.
 */
#include "Pellwire/Protocol/Messages/TokenReissueResult.h"

namespace lumo::pellwire {

const std::array<std::string, 8> tokenReissueReasonStrings = {
    "MISSING",          "EXPIRED",         "MALFORMED",       "NOT_SUPPORTED_FORMAT",
    "DIFFERENT_IDENTITY", "DIFFERENT_GRANTS", "WRONG_SIGNATURE", "UNKNOWN",
};

}  // namespace lumo::pellwire
