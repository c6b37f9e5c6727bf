#pragma once

// What the gateway says about the continuation token it sent with a reply.

#include <array>
#include <cstdint>
#include <string>

namespace lumo {

enum TokenReissueReason : std::int32_t
{
    MISSING = 0,
    EXPIRED = 1,
    MALFORMED = 2,
    NOT_SUPPORTED_FORMAT = 3,
    DIFFERENT_IDENTITY = 4,
    DIFFERENT_GRANTS = 5,
    WRONG_SIGNATURE = 6,
    UNKNOWN = 7,  ///< also every reason name the parser does not know
};

struct TokenReissueResult
{
    bool reissued;
    TokenReissueReason reason;
    std::string message;  ///< the gateway's explanation, possibly empty
};

namespace pellwire {
/// The wire names of the reasons, indexed by TokenReissueReason.
extern const std::array<std::string, 8> tokenReissueReasonStrings;
}  // namespace pellwire

}  // namespace lumo
