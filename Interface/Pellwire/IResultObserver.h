#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Pellwire/Error.h"

namespace lumo {
class ITNPayload;
}

namespace lumo::pellwire {

/// The outcome of one request that the Pellwire client sent and waits a reply for. Exactly one
/// of the calls is made per request, on the client's strand, on the websocket session's strand
/// (the reply to an HTTP-style request), on a pool timer thread (a deferred request that waited
/// too long) or on the thread that stops the client.
class IResultObserver
{
public:
    virtual ~IResultObserver() = default;

    virtual void onFailed(const std::string& text, Error code) = 0;
    virtual void onCanceled() = 0;
};

/// The outcome of an upstream (HTTP-style) request: its reply carries the service's HTTP status,
/// headers and body.
class IUpstreamMessageResultObserver : public IResultObserver
{
public:
    virtual void onSuccess(std::uint32_t statusCode,
                           const std::string& statusText,
                           const std::multimap<std::string, std::string>& headers,
                           const std::string& payloadType,
                           const std::shared_ptr<lumo::ITNPayload>& payload) = 0;
};

}  // namespace lumo::pellwire
