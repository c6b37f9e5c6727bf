#pragma once

#include <cstdint>
#include <string>

namespace lumo {

/// Outcome of a transport or retried operation; 0 is success.
enum class TSharedError : std::uint32_t
{
    None = 0,                ///< success; the message is empty
    Failed = 1,              ///< failed; the message is the reporting party's failure text
    Cancelled = 2,           ///< cancelled; the message is CANCELLED_BY_USER
    TimeExceeded = 3,        ///< retrying stopped because its time is over; TIME_IS_EXCEEDED
    MaxAttemptsReached = 4,  ///< retrying stopped because its attempts are used up; MAX_ATTEMPTS_REACHED

    Timeout = TimeExceeded,              ///< the retry engine's name for 3
    RetryExceeded = MaxAttemptsReached,  ///< the retry engine's name for 4
};

/// Display names of the values 0 to 4, for log lines.
extern const char* const TSharedError_Names[5];

/// The fixed messages that go with the values 2, 3 and 4.
inline constexpr const char* CANCELLED_BY_USER = "Cancelled by user";
inline constexpr const char* TIME_IS_EXCEEDED = "Time is exceeded";
inline constexpr const char* MAX_ATTEMPTS_REACHED = "Max attempts count reached";

/// The outcome of a transport operation, travelling as the value of a future. `error` None comes
/// with an empty message and a set value; any other error with an empty value. Readers test
/// `error` first and treat a missing value as a failure too.
template <typename T, typename E = TSharedError>
struct TOperationResult
{
    E error{};
    std::string message;
    T value{};
};

template <typename E>
struct TOperationResult<void, E>
{
    E error{};
    std::string message;
};

}  // namespace lumo
