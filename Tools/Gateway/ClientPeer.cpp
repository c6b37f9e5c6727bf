/*
 * Acts as the client end of a session, with no behaviour of its own. Each send builds a frame with
 * one of the library's message classes, encodes it, writes it through raw and returns the frame's
 * id, so the caller can match the gateway's answer. next works the other way: it reads one frame,
 * keeps its JSON header in lastHeader and parses the whole frame with the library's parser. Most
 * ids come from getRequestId; putContext uses a 36-character id from UidGenerator::get.
 */
#include "ClientPeer.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Common/UidGenerator.h"
#include "HttpTransport/TNHttpRequest.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/Update.h"
#include "Pellwire/Protocol/Messages/UpstreamRequest.h"
#include "Pellwire/Protocol/Parser.h"

namespace lumo::gateway {

namespace msg = lumo::pellwire::messages;
namespace pw = lumo::pellwire;

namespace {

// Wraps the text as a payload typed application/json; putContext uses it for the context
// description.
pw::TypedPayloadPtr jsonPayload(const std::string& text)
{
    return std::make_shared<pw::TypedPayload>(
        pw::TypedPayload{"application/json", std::make_shared<lumo::TNPayloadHelper<std::string>>(text)});
}

}  // namespace

std::string ClientPeer::init(const std::string& token, const std::string& continuationToken)
{
    auto id = UidGenerator::getRequestId();
    raw.send(*msg::Init(pw::AuthStruct(token, continuationToken, "data_sync", nullptr), {}, id).encode());
    return id;
}

std::string ClientPeer::update(const std::string& token)
{
    auto id = UidGenerator::getRequestId();
    raw.send(*msg::Update(token, id).encode());
    return id;
}

std::string ClientPeer::putContext(const std::string& ctxId, const std::vector<std::string>& messageTypes)
{
    auto id = UidGenerator::get(36);
    // Only the message types come from the caller; every other member of the description is fixed,
    // and the token is sent empty.
    const nlohmann::json description{{"endpoint_platform", "--"},
                                     {"message_types", messageTypes},
                                     {"notification_protocol_version", "3"},
                                     {"product_id", "data_sync"},
                                     {"token", ""},
                                     {"ttl", 172800}};
    raw.send(*msg::PutNotificationContext(ctxId, jsonPayload(description.dump()), id).encode());
    return id;
}

std::string ClientPeer::deleteContext(const std::string& ctxId)
{
    auto id = UidGenerator::getRequestId();
    raw.send(*msg::DeleteNotificationContext(ctxId, id).encode());
    return id;
}

std::string ClientPeer::close(unsigned code)
{
    auto id = UidGenerator::getRequestId();
    raw.send(*msg::Close(pw::Status(code, "ok", 0), nullptr, id).encode());
    return id;
}

std::string ClientPeer::request(lumo::HttpMethod method, const std::string& path, const Multimap& params,
                                const Multimap& headers, const std::string& body)
{
    auto id = UidGenerator::getRequestId();
    std::shared_ptr<lumo::ITNPayload> payload;
    if (!body.empty())
        payload = std::make_shared<lumo::TNPayloadHelper<std::string>>(body);
    // The URL is always HOST followed by path. params are not added to it: they travel as their
    // own member of the upstream request.
    auto request = std::make_shared<lumo::TNHttpRequest>("https://" + std::string(HOST) + path, method, headers,
                                                         lumo::optional<std::chrono::milliseconds>(), payload);
    lumo::optional<std::string> contentType;
    // The header name must match "Content-Type" exactly, and with several such headers the last
    // one in the multimap wins. When there is none, the payload type is left empty.
    for (const auto& [name, value] : headers)
        if (name == "Content-Type")
            contentType = value;
    raw.send(*msg::UpstreamRequest(request, "data_sync", HOST, path, method, params, headers, contentType, id).encode());
    return id;
}

void ClientPeer::reply(const std::string& id, unsigned code, const std::string& status)
{
    // The reply carries only a status, with no payload, headers or extra members.
    raw.send(*msg::Reply(pw::Status(code, status, 0), nullptr, {}, "", nullptr, nullptr, id).encode());
}

std::shared_ptr<pellwire::messages::Message> ClientPeer::next(std::chrono::milliseconds timeout)
{
    auto bytes = raw.receive(timeout);
    // An empty result from raw.receive, whether a timeout or a closed connection, becomes a null
    // message.
    if (!bytes)
        return nullptr;
    // The header sits between the first line and the CR LF after the size that line announces.
    const std::string frame(bytes->begin(), bytes->end());
    const auto lineEnd = frame.find("\r\n");
    // The size is the last blank-separated token of the first line. stoul reads its digits and
    // stops at the CR, so "PELLWIRE V3.0 42\r\n" gives 42 and the header is read from offset 18.
    const auto size = std::stoul(frame.substr(frame.rfind(' ', lineEnd) + 1, lineEnd));
    // Parsed with exceptions off, so a header that is not JSON leaves lastHeader discarded, and it
    // is the library's parser on the next line that rejects the frame.
    lastHeader = nlohmann::json::parse(frame.substr(lineEnd + 2, size), nullptr, false);
    // The bytes are moved into the parser's buffer only after the header copy above was taken from
    // them.
    return pw::Parser::parse(std::make_shared<std::vector<char>>(std::move(*bytes)));
}

}  // namespace lumo::gateway
