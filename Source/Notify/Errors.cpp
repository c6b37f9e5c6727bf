/*
 * Defines the notification exception, which keeps a message, an Error and a public error code, and
 * a helper that logs a message under a prefix before throwing it.
 */
#include "Notify/Errors.h"

#include "Common/Log.h"

namespace lumo {
namespace notify {

TNException::TNException(const std::string& message, Error error, std::uint32_t publicErrorCode)
    : message_(message), error_(error), publicErrorCode_(publicErrorCode)
{
}

const char* TNException::what() const noexcept
{
    // what() gives only the class name; DisplayText adds the message and any non-zero public code,
    // as in "TNException: bad token, Public error code: 7".
    return "TNException";
}

std::string TNException::DisplayText() const
{
    std::string text = "TNException";
    if (!message_.empty()) {
        text += ": " + message_;
    }
    if (publicErrorCode_ != 0) {
        text += ", Public error code: " + std::to_string(publicErrorCode_);
    }
    return text;
}

void throwTNException(const std::string& message, Error error, const char* prefix)
{
    // The exception thrown always has public code 0.
    TLPlainLogLineHelper(TLLogLevel::error)(prefix, 0) << message;
    throw TNException(message, error, 0);
}

}  // namespace notify
}  // namespace lumo
