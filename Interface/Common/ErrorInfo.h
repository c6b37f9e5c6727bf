#pragma once

#include <cstdint>
#include <string>

namespace lumo {

/// An error as the sync core and the objects report it to callers and observers: the HTTP status
/// of a failed service request (or 0), the service's or the library's error code (or 0) and a
/// message. All three empty mean that there is no error.
struct TErrorInfo
{
    std::uint32_t status = 0;
    std::uint32_t code = 0;
    std::string message;

    TErrorInfo() = default;
    TErrorInfo(std::uint32_t status, std::uint32_t code, std::string message)
        : status(status), code(code), message(std::move(message))
    {
    }

    TErrorInfo(const TErrorInfo&) = default;
    TErrorInfo(TErrorInfo&&) = default;
    TErrorInfo& operator=(const TErrorInfo&) = default;

    /// Copies status and code, moves the message and leaves the source's message empty.
    TErrorInfo& operator=(TErrorInfo&& other) noexcept
    {
        status = other.status;
        code = other.code;
        message = std::move(other.message);
        other.message.clear();
        return *this;
    }

    /// True unless status, code and message are all empty.
    bool isError() const noexcept { return status != 0 || code != 0 || !message.empty(); }
};

}  // namespace lumo
