// lumo-demo: runs a session against the local gateway and prints each step for a person.
//
//   lumo-demo --url wss://localhost:PORT --ca CA.pem
//
// The library's Pellwire client is not there yet, so the demo speaks the protocol itself
// through a bare websocket, with the library's frame encoder and parser (the gateway's
// ClientPeer). Tokens are never printed.

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ClientPeer.h"
#include "Common/TUri.h"
#include "Common/UidGenerator.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/Ping.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/UpstreamRequest.h"

namespace {

namespace msg = lumo::pellwire::messages;
using lumo::gateway::ClientPeer;
using lumo::gateway::RawClientOptions;

constexpr std::chrono::milliseconds WAIT{10000};
constexpr const char* MESSAGE_TYPE = "demo_update";

struct DemoFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void step(int number, const std::string& name, const std::string& what)
{
    std::cout << "\n" << number << ". " << name << ": " << what << "\n";
}

void say(const std::string& line)
{
    std::cout << "   " << line << "\n";
}

std::string payloadText(const lumo::pellwire::TypedPayloadPtr& payload)
{
    return payload && payload->payload ? std::string(payload->payload->begin(), payload->payload->size()) : "";
}

/// Reads frames until the reply to `id`, answering pings and notifications on the way.
std::shared_ptr<msg::Reply> awaitReply(ClientPeer& peer, const std::string& id)
{
    for (;;)
    {
        auto message = peer.next(WAIT);
        if (!message)
            throw DemoFailure("no reply from the gateway");
        if (auto reply = std::dynamic_pointer_cast<msg::Reply>(message); reply && reply->getId() == id)
            return reply;
        if (auto notification = std::dynamic_pointer_cast<msg::Notification>(message))
        {
            say("<- notification \"" + notification->getMessageType() + "\" for context " +
                peer.lastHeader.value("notification_ctx_id", "") + ": " + payloadText(notification->getPayload()));
            peer.reply(notification->getId());
            say("-> acknowledged it (reply 200)");
        }
        else if (std::dynamic_pointer_cast<msg::Ping>(message))
        {
            say("<- ping; -> reply 200");
            peer.reply(message->getId());
        }
        else
            say("<- " + peer.lastHeader.value("method", std::string("frame")) + " " + message->getId());
    }
}

std::shared_ptr<msg::Reply> expectOk(ClientPeer& peer, const std::string& id, const std::string& what)
{
    auto reply = awaitReply(peer, id);
    const auto& status = reply->getStatus();
    say("<- reply " + std::to_string(status.code) + " " + status.status + " to the " + what);
    if (status.code != 200)
        throw DemoFailure("the gateway refused the " + what);
    return reply;
}

std::shared_ptr<msg::Reply> request(ClientPeer& peer, lumo::HttpMethod method, const std::string& path,
                                    const ClientPeer::Multimap& params, const std::string& body)
{
    ClientPeer::Multimap headers;
    if (!body.empty())
        headers.emplace("Content-Type", "application/json");
    const auto id = peer.request(method, path, params, headers, body);
    say("-> message (upstream request) " + msg::to_string(method) + " " + path + (body.empty() ? "" : " " + body));
    auto reply = expectOk(peer, id, "request");
    if (auto http = reply->getHttpStatus())
        say("   the service answered HTTP " + std::to_string(http->code) + " " + http->status + ": " +
            payloadText(reply->getPayload()));
    return reply;
}

std::string startSession(ClientPeer& peer, const std::string& token, const std::string& continuationToken)
{
    const auto id = peer.init(token, continuationToken);
    say(continuationToken.empty() ? "-> init with an access token"
                                  : "-> init with an access token and the continuation token kept from before");
    auto reply = expectOk(peer, id, "init");
    if (auto reissue = reply->getTokenReissueResult())
        say(reissue->reissued ? "   the gateway issued a new continuation token (reason " +
                                    lumo::pellwire::tokenReissueReasonStrings.at(reissue->reason) + ")"
                              : "   the gateway accepted the continuation token: the session is resumed");
    return reply->getContinuationToken();
}

void registerContext(ClientPeer& peer, const std::string& ctxId)
{
    const auto id = peer.putContext(ctxId, {MESSAGE_TYPE});
    say("-> put_notification_ctx " + ctxId + " for \"" + MESSAGE_TYPE + "\"");
    expectOk(peer, id, "notification context");
}

int run(const std::string& url, const std::string& caFile)
{
    const lumo::TUri uri(url);
    RawClientOptions options;
    options.host = uri.host.value_or("localhost");
    options.serverName = options.host;
    options.port = uri.port.value_or(443);
    options.tls = uri.scheme.value_or("wss") == "wss";
    options.caFile = caFile;

    std::cout << "lumo demo against the local gateway at " << url << "\n"
              << "(The library's Pellwire client is not built yet: this demo speaks the protocol through a bare\n"
              << " websocket, with the library's own frame encoder and parser.)\n";

    step(1, "connect", std::string(options.tls ? "TLS" : "plain") + " websocket to " + options.host + ":" +
                           std::to_string(options.port) + "/v3/wsconnect");
    auto peer = std::make_unique<ClientPeer>(options);
    say(options.tls ? "connected; the gateway's certificate chains to the local CA and names " + options.serverName
                    : "connected");

    step(2, "start the session", "init, answered with a continuation token");
    const std::string continuationToken = startSession(*peer, "demo-access-token", "");

    step(3, "register for notifications", "a notification context for \"" + std::string(MESSAGE_TYPE) + "\"");
    const std::string ctxId = lumo::UidGenerator::get(36);
    registerContext(*peer, ctxId);

    step(4, "carry a request", "an HTTP-style request travels over the websocket and comes back as a reply");
    request(*peer, lumo::HttpMethod::GET, "/demo/echo", {{"greeting", "hello"}}, "");

    step(5, "receive a notification", "ask the gateway to push one of type \"" + std::string(MESSAGE_TYPE) + "\"");
    const nlohmann::json notify{{"message_type", MESSAGE_TYPE}, {"payload", {{"text", "hello from the gateway"}}}};
    request(*peer, lumo::HttpMethod::POST, "/demo/notify", {}, notify.dump());
    auto notification = peer->next(WAIT);
    if (!std::dynamic_pointer_cast<msg::Notification>(notification))
        throw DemoFailure("the notification did not come");
    say("<- notification \"" + std::dynamic_pointer_cast<msg::Notification>(notification)->getMessageType() +
        "\" for context " + peer->lastHeader.value("notification_ctx_id", "") + ": " +
        payloadText(notification->getPayload()));
    peer->reply(notification->getId());
    say("-> acknowledged it (reply 200)");

    step(6, "survive a dropped connection", "ask the gateway to drop the TCP connection without a close");
    request(*peer, lumo::HttpMethod::POST, "/demo/drop", {}, "{}");
    if (peer->next(WAIT) || !peer->raw.ended())
        throw DemoFailure("the connection was not dropped");
    say("the connection is gone (no websocket close frame)");
    say("connecting again at once (the library's client would wait 2000 ms, doubling up to 120000 ms)");
    peer = std::make_unique<ClientPeer>(options);
    startSession(*peer, "demo-access-token", continuationToken);
    registerContext(*peer, ctxId);

    step(7, "update the token", "hand the gateway a new access token without reconnecting");
    const auto updateId = peer->update("demo-access-token-2");
    say("-> update with the new token");
    expectOk(*peer, updateId, "update");

    step(8, "stop", "close the session");
    const auto closeId = peer->close(200);
    say("-> close 200");
    expectOk(*peer, closeId, "close");
    peer->raw.close();
    say("closed");

    std::cout << "\nThe demo ran every step.\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string url;
    std::string caFile;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string arg = argv[i];
        if (arg == "--url")
            url = argv[i + 1];
        else if (arg == "--ca")
            caFile = argv[i + 1];
    }
    if (url.empty())
    {
        std::cerr << "usage: lumo-demo --url wss://localhost:PORT --ca CA.pem\n";
        return 2;
    }
    try
    {
        return run(url, caFile);
    }
    catch (const std::exception& e)
    {
        std::cerr << "\nThe demo stopped: " << e.what() << "\n";
        return 1;
    }
}
