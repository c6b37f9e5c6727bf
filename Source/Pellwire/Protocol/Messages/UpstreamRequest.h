#pragma once

// Carries one HTTP-style request of the library to a service behind the gateway. Only the client sends it.
//
// encode() reads the request's body stream, which keeps a read position: encode one upstream request on
// one thread at a time. The body is read through once, so a second encode sends as many zero bytes.
// Encoding logs the body size and the body (secrets masked) at info level.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Common/TOptional.h"
#include "HttpTransport/HttpMethod.h"
#include "HttpTransport/TNHttpRequest.h"
#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo::pellwire::messages {

/// "GET", "PUT", "DELETE", and "POST" for POST and every other value.
std::string to_string(lumo::HttpMethod method);

class UpstreamRequest : public Message
{
public:
    using Multimap = std::multimap<std::string, std::string>;

    /// host, path and params come from the request's URI, headers from the request, payloadType from
    /// its "Content-Type" header when it has one.
    UpstreamRequest(std::shared_ptr<lumo::ITNHttpRequest> request, std::string activeGrant, std::string host,
                    std::string path, lumo::HttpMethod httpMethod, Multimap params, Multimap headers,
                    lumo::optional<std::string> payloadType, std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;

    const std::shared_ptr<lumo::ITNHttpRequest>& getRequest() const { return request; }

private:
    const std::shared_ptr<lumo::ITNHttpRequest> request;
    const std::string activeGrant;
    const std::string host;
    const std::string path;
    const lumo::HttpMethod httpMethod;
    const Multimap params;
    const Multimap headers;
    const lumo::optional<std::string> payloadType;
};

}  // namespace lumo::pellwire::messages
