#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "HttpTransport/ITNPayload.h"

namespace lumo {

/// Status line and headers of a reply, as the transport builds it (held by `std::shared_ptr`).
class ITNHttpResponse
{
public:
    virtual ~ITNHttpResponse() = default;

    std::uint32_t status = 0;
    std::string statusText;
    std::multimap<std::string, std::string> headers;
};

/// A reply with its body, as callers of `ITNHttpTransport::sendRequest` receive it.
class TNHttpResponse : public ITNHttpResponse
{
public:
    /// Copies status, status text and headers of `response` (which is not kept) and logs the
    /// body at debug level.
    TNHttpResponse(std::shared_ptr<ITNHttpResponse> response, std::shared_ptr<ITNPayload> payload);

    std::shared_ptr<ITNPayload> payload;
};

}  // namespace lumo
