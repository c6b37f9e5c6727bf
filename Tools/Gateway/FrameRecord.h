#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumo::gateway {

/// One HTTP-style request that a client carried in a "message" frame, as the gateway read it.
struct UpstreamRequest
{
    std::string id;           ///< the frame's id, echoed by the reply
    std::string activeGrant;  ///< "active_grant"
    std::string host;         ///< "http_request"."host"
    std::string path;         ///< "http_request"."path"
    std::string method;       ///< "http_request"."method": "GET", "POST", "PUT" or "DELETE"
    std::multimap<std::string, std::string> params;   ///< repeated names keep their order
    std::multimap<std::string, std::string> headers;  ///< repeated names keep their order
    std::string payloadType;  ///< "payload_type", empty when the frame has no payload
    std::string body;         ///< the frame's payload bytes

    /// The value of the first header of that name, compared without regard to letter case.
    std::optional<std::string> header(const std::string& name) const;
};

/// What a handler answers to an upstream request: the service's HTTP status, headers and body.
struct UpstreamResponse
{
    unsigned code = 200;
    std::string statusText = "OK";
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string contentType = "application/json";

    /// A JSON error body {"code":..,"message":..,"status":..} with the given HTTP status.
    static UpstreamResponse error(unsigned httpStatus, const std::string& statusText, unsigned code,
                                  const std::string& message);
};

/// One websocket message that a client sent, decoded as far as it would decode.
///
/// A frame that does not decode is recorded too, with `error` set and the fields that could be
/// read before the failure (often none).
struct FrameRecord
{
    std::string method;       ///< the header's "method" as sent; empty when unreadable
    std::string id;           ///< the header's "id"; empty when unreadable
    nlohmann::json header;    ///< the parsed header; null when unreadable
    std::string payload;      ///< the payload bytes, empty when none
    std::string payloadType;  ///< "payload_type" when a payload is present
    std::optional<UpstreamRequest> request;  ///< set for "message" frames
    std::string error;        ///< why the frame was rejected; empty for a good frame
    std::size_t size = 0;     ///< the websocket message's byte count
    std::chrono::steady_clock::time_point receivedAt;

    bool ok() const { return error.empty(); }
    /// The "status"."code" of a reply or close frame, 0 when absent.
    unsigned statusCode() const;
};

}  // namespace lumo::gateway
