#pragma once

// The notification layer's one exception type and its closed set of error numbers.
//
// Handlers catch TNException before std::exception (its what() carries no detail) and report
// it by DisplayText(). Observers receive such a failure as a TErrorInfo with
// status = public error code and code = error number.

#include <cstdint>
#include <exception>
#include <string>

namespace lumo {
namespace notify {

enum class Error : std::uint32_t
{
    WrongLifecycleState = 1,      ///< started twice, deferred queue while stopped, client not initialised, manager not started
    WrongRegisterLocation = 3,    ///< a creation confirmed without a usable "Location"
    UnsupportedBinding = 4,       ///< a binding the operation does not support
    Unauthorized = 5,             ///< the registration service answered 401
    BadRequest = 6,               ///< the registration service answered 400
    RegistrationFailed = 7,       ///< no answer in time, a transport error or an unexpected status
    NotificationCtxFailed = 9,    ///< a notification context operation failed on the Pellwire client
    CannotParse = 11,             ///< a raw notification could not be parsed
    CannotRoute = 12,             ///< no subscription for the notification's type and binding
    CannotSubscribe = 13,         ///< subscribing while the notification manager has no router
    CannotUnsubscribe = 14,       ///< unsubscribing while the notification manager has no router
    UnknownMessageType = 15,      ///< removal of a message type the binding does not hold
    EmptyMessageTypes = 16,       ///< the message type list of a registration is empty
    NotificationIdMismatch = 17,  ///< the context id reported differs from the session's
    NoNotificationCtx = 18,       ///< no notification context to update or delete
    Unknown = 19,                 ///< transport gone, empty token or URI, or an exception of unknown kind
    NotificationCtxRefused = 20,  ///< the gateway refused the notification context for good (a 4xx other than 408 and 429)
};

class TNException : public std::exception
{
public:
    TNException(const std::string& message, Error error, std::uint32_t publicErrorCode = 0);

    /// Always "TNException"; use DisplayText() for the detail.
    const char* what() const noexcept override;

    /// "TNException", then ": " + message when there is one, then ", Public error code: " + code
    /// when it is not 0.
    std::string DisplayText() const;

    const std::string& message() const { return message_; }
    Error error() const { return error_; }
    std::uint32_t publicErrorCode() const { return publicErrorCode_; }

private:
    std::string message_;
    Error error_;
    std::uint32_t publicErrorCode_;
};

/// Writes the message as a plain error line under the prefix, then throws a TNException with
/// that message, the error and public error code 0.
[[noreturn]] void throwTNException(const std::string& message, Error error, const char* prefix);

}  // namespace notify
}  // namespace lumo
