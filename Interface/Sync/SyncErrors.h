#pragma once

#include <cstdint>

namespace lumo {

/// The error codes that the sync core reports to callers itself (status 0); a failed
/// data-service request carries the service's HTTP status with the service's own code instead.
namespace SyncError {

/// A generic internal failure: a request could not be built, or the service's answer could
/// not be used.
inline constexpr std::uint32_t INTERNAL = 1400;
/// An activity gave up retrying without reaching the data service.
inline constexpr std::uint32_t UNREACHABLE = 1401;
/// A paginator or iterator is at its end already.
inline constexpr std::uint32_t AT_END = 1402;
/// The client has shut down (or the operation is not implemented).
inline constexpr std::uint32_t TERMINATED = 1403;

inline constexpr const char* UNREACHABLE_MESSAGE = "Unable to establish connection to Orvalo Sync service";
inline constexpr const char* TERMINATED_MESSAGE = "Client has terminated already";
/// A write in flight when its object was let go, whose request may have reached the service.
inline constexpr const char* OUTCOME_UNKNOWN_MESSAGE = "Object is destroyed; whether its write was stored is unknown";
inline constexpr const char* UNEXPECTED_RETRY_MESSAGE = "Unexpected answer of Orvalo Sync service";

}  // namespace SyncError

}  // namespace lumo
