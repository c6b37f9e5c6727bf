/*
 * Builds the encoded frames the gateway sends to clients (ping, notification, client update, close
 * and three kinds of reply), each by constructing a library message with the given id and calling
 * its encode(). Every payload goes through typedPayload, which turns an empty body into no payload
 * at all. A reply with a nonzero error code goes through the local ErrorCodeReply, which adds
 * "errorCode" to the status header and then uses the same frame writer. Every other frame uses the
 * library classes unchanged.
 */
#include "ServerFrames.h"

#include "Common/UidGenerator.h"
#include "HttpTransport/ITNPayload.h"
#include "Pellwire/Protocol/Messages/ClientUpdate.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/Ping.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/Status.h"

namespace lumo::gateway::frames {

namespace pw = lumo::pellwire;
namespace msg = lumo::pellwire::messages;

namespace {

// Wraps the string in a typed payload under the given content type. An empty string yields
// nullptr, so a frame built from it carries no payload at all rather than an empty one.
pw::TypedPayloadPtr typedPayload(const std::string& type, const std::string& bytes)
{
    if (bytes.empty())
        return nullptr;
    return std::make_shared<pw::TypedPayload>(
        pw::TypedPayload{type, std::make_shared<lumo::TNPayloadHelper<std::string>>(bytes)});
}

/// A reply whose status carries the service's error code. The library writes a status as code
/// and text only, since a client never sends an error code; the gateway must, so it builds this
/// one header itself and hands it to the same frame writer.
class ErrorCodeReply : public msg::Message
{
public:
    ErrorCodeReply(const pw::Status& status, pw::TypedPayloadPtr payload, const std::string& id)
        : Message(id), status(status), payload(std::move(payload))
    {
    }

    lumo::TNRawBytesPtr encode() const override
    {
        // Starts from the library's own status JSON so that code and text stay in its format, then
        // adds the error code on top.
        auto statusJson = status.to_json();
        statusJson["errorCode"] = status.errorCode;
        nlohmann::json header{{"method", "reply"}, {"status", statusJson}};
        // The base class writes the frame from this header and the payload, so framing is
        // identical to the library's own replies.
        return Message::encode(std::move(header), payload);
    }
    msg::MessageMethod getMethod() const override { return msg::REPLY; }
    pw::TypedPayloadPtr getPayload() const override { return payload; }

private:
    const pw::Status status;
    const pw::TypedPayloadPtr payload;
};

}  // namespace

std::string newId()
{
    return lumo::UidGenerator::getRequestId();
}

Bytes ping(const std::string& id)
{
    return msg::Ping(id).encode();
}

Bytes notification(const std::string& id, const std::string& messageType, const std::string& ctxId,
                   const std::string& payload, const std::string& payloadType)
{
    return msg::Notification(messageType, ctxId, typedPayload(payloadType, payload), id).encode();
}

Bytes clientUpdate(const std::string& id, const std::string& type)
{
    return msg::ClientUpdate(type, id).encode();
}

Bytes close(const std::string& id, unsigned code, const std::string& statusText, const std::string& payload)
{
    // A close frame's status always has error code 0, and its payload is labelled "text/plain"
    // whatever it holds.
    return msg::Close(pw::Status(code, statusText, 0), typedPayload("text/plain", payload), id).encode();
}

Bytes statusReply(const std::string& id, unsigned code, const std::string& statusText, unsigned errorCode,
                  const std::string& payload, const std::string& payloadType)
{
    const pw::Status status(code, statusText, errorCode);
    // Only a nonzero error code needs the custom header. For example, statusReply(id, 403,
    // "denied", 54007) goes through ErrorCodeReply, while statusReply(id, 404, "nf") goes through
    // msg::Reply.
    if (errorCode != 0)
        return ErrorCodeReply(status, typedPayload(payloadType, payload), id).encode();
    return msg::Reply(status, nullptr, {}, "", nullptr, typedPayload(payloadType, payload), id).encode();
}

Bytes sessionReply(const std::string& id, const std::string& continuationToken, bool reissued, int reason,
                   const std::string& message)
{
    // The int reason is cast straight to TokenReissueReason, so callers pass the enum's numeric
    // value.
    auto result = std::make_shared<lumo::TokenReissueResult>(
        lumo::TokenReissueResult{reissued, static_cast<lumo::TokenReissueReason>(reason), message});
    return msg::Reply(pw::Status(200, "ok", 0), nullptr, {}, continuationToken, result, nullptr, id).encode();
}

Bytes upstreamReply(const std::string& id, const UpstreamResponse& response)
{
    // The outer status is always 200 "ok". The service's own HTTP status travels as a separate
    // status with the headers, so a 404 from upstream still arrives as a successful reply carrying
    // 404 inside.
    auto httpStatus = std::make_shared<pw::Status>(response.code, response.statusText, 0);
    return msg::Reply(pw::Status(200, "ok", 0), httpStatus, response.headers, "", nullptr,
                      typedPayload(response.contentType, response.body), id)
        .encode();
}

}  // namespace lumo::gateway::frames
