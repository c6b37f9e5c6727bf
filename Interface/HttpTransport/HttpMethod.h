#pragma once

#include <cstdint>
#include <string>

namespace lumo {

/// The method of an HTTP-style request; the numbers travel on the wire.
enum class HttpMethod : std::int16_t
{
    POST = 0,
    GET = 1,
    PUT = 2,
    DELETE = 3,
};

/// Header names shared by every service client.
inline const std::string HTTP_CONTENT_TYPE = "Content-Type";
inline const std::string HTTP_CONTENT_LENGTH = "Content-Length";
inline const std::string HTTP_CONTENT_DISPOSITION = "Content-Disposition";

}  // namespace lumo
