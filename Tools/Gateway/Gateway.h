#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "FrameRecord.h"

namespace lumo::gateway {

class FaultInjector;
class GatewayCore;

/// Where the gateway listens and whether it speaks TLS.
struct GatewayOptions
{
    std::string address = "127.0.0.1";
    unsigned short port = 0;      ///< 0 picks a free port; `Gateway::port()` tells which
    std::string certificateFile;  ///< PEM certificate chain; with `keyFile`, the gateway speaks TLS
    std::string keyFile;          ///< PEM private key of the certificate
    /// A connection the gateway has written nothing to for this long gets a ping, which the client
    /// answers, so that a client with nothing to say keeps its connection: well inside the
    /// client's silence timeout (43 s by default). Zero or less: no pings but those a test sends.
    std::chrono::milliseconds pingInterval{25000};
};

/// How the next session starts are answered instead of with 200 (see `Gateway::answerInits`).
struct InitAnswer
{
    unsigned code = 401;
    std::string statusText = "Unauthorized";
    unsigned errorCode = 0;  ///< the service's error code, e.g. 20104 for an expired token
    std::string payload;     ///< sent as "application/json" when not empty, e.g. a "backoff_policy"
    /// A close frame with the status (and the payload) in place of the reply: the session start is
    /// never answered, and the websocket is closed once the client answers the close.
    bool close = false;
};

/// Answers one upstream request; runs on the gateway's thread. An exception becomes a 500.
using Handler = std::function<UpstreamResponse(const UpstreamRequest&, Connection&)>;

/// A local gateway: the server side of the realtime connection, for tests and the demo.
///
/// It accepts websocket upgrades on "/v3/wsconnect" (plain, or TLS with the given certificate),
/// answers session starts, token updates, closes and notification contexts, routes upstream
/// requests by path to the handlers registered with `route` (404 with a JSON error body when none
/// matches), records every frame each client sends, and offers one call per fault a test needs.
///
/// The constructor binds and starts the gateway's own thread, on which all socket work runs;
/// it throws when the address cannot be bound or the certificate files cannot be read. Every
/// other call may be made from any thread. Bad input from a client (undecodable frames, messages
/// over 8 MiB, methods the gateway does not serve) gets an error reply or a close of that
/// connection; other connections go on.
class Gateway
{
public:
    explicit Gateway(GatewayOptions options = {});
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    /// Closes every connection and joins the thread; called by the destructor. Idempotent.
    void stop();

    unsigned short port() const;
    bool tls() const;
    /// The address a client is configured with: "wss://localhost:<port>" with TLS (the test
    /// certificates name localhost), "ws://127.0.0.1:<port>" without.
    std::string url() const;

    /// Sends upstream requests whose path equals `pathPrefix` or continues it after a "/" to
    /// `handler`; the longest matching prefix wins. A later route for the same prefix replaces
    /// the earlier one.
    void route(const std::string& pathPrefix, Handler handler);

    /// Connections in order of accepted upgrades, open or ended.
    std::vector<std::shared_ptr<Connection>> connections() const;
    /// Waits for the `number`th accepted upgrade (counted from 1); empty when `timeout` passes.
    std::shared_ptr<Connection> waitForConnection(int number, std::chrono::milliseconds timeout) const;
    /// Upgrade requests received, refused ones included.
    int upgradeRequests() const;

    /// Runs `task` on the gateway's thread after `delay`, unless the gateway stops first. A
    /// handler uses it to send after its reply, which goes out when the handler returns.
    void after(std::chrono::milliseconds delay, std::function<void()> task);

    /// Sends a notification of `messageType` on every open connection, once per context that
    /// registered the type. Typed notifications carry the type in "message_type"; untyped ones
    /// carry an empty "message_type" and the "orv_message_type" envelope in the payload, which
    /// must then be a JSON object. Returns the ids of the frames sent.
    std::vector<std::string> notify(const std::string& messageType, const std::string& payload, bool typed = true);

    // Faults. Each applies to the next `count` matching events (a negative count: until
    // `clearFaults`), across connections.

    /// Answers upgrade requests with `httpStatus` instead of switching protocols.
    void refuseUpgrades(int count = 1, unsigned httpStatus = 503);
    /// Holds upgrade requests back for `delay` before accepting them.
    void delayUpgrades(std::chrono::milliseconds delay, int count = 1);
    /// Answers session starts with `answer` instead of 200.
    void answerInits(InitAnswer answer, int count = 1);
    /// Sends a close frame with the status on each accepted connection the moment its upgrade is
    /// accepted, before the client's session start (as a gateway that offloads new connections);
    /// the websocket is closed once the client answers the close.
    void closeNewConnections(unsigned code, const std::string& statusText, int count = 1);
    /// Holds back the replies to frames of `method` ("init", "update", "message",
    /// "put_notification_ctx", ...), for "message" only those whose path starts with `pathPrefix`.
    void delayReplies(const std::string& method, std::chrono::milliseconds delay, int count = 1,
                      const std::string& pathPrefix = "");
    /// Refuses frames of `method` (and path prefix, as above) with `status` and `statusText` in
    /// place of their replies; a refused "put_notification_ctx" leaves the context untaken.
    void refuseReplies(const std::string& method, unsigned status, const std::string& statusText, int count = 1,
                       const std::string& pathPrefix = "");
    /// Keeps the replies to frames of `method` (and path prefix, as above) until `releaseReplies`:
    /// a hold that ends when a test says so.
    void holdReplies(const std::string& method, int count = 1, const std::string& pathPrefix = "");
    /// Sends every reply `holdReplies` kept, in order.
    void releaseReplies();
    /// How many replies `holdReplies` keeps now (a request is recorded before its reply is kept).
    std::size_t heldReplies() const;
    /// Never sends the replies to frames of `method` (and path prefix, as above).
    void dropReplies(const std::string& method, int count = 1, const std::string& pathPrefix = "");
    /// Answers upstream requests whose path starts with `pathPrefix` "504 Gateway Timeout" once
    /// the service has acted on them, as a gateway that gave up waiting for the service's reply.
    void timeOutReplies(int count = 1, const std::string& pathPrefix = "");
    void clearFaults();
    /// Ends the refusals and holds of upgrades only; the other faults stay, e.g. an `answerInits`
    /// that the next accepted upgrade meets.
    void acceptUpgrades();
    /// Holds back every notification, on every connection, in order, until
    /// `releaseNotifications` sends them (and those an injected fault holds back): a hold that
    /// ends when a test says so, not after a delay.
    void holdNotifications();
    void releaseNotifications();
    /// Adds random faults drawn by `injector` (see FaultInjector) and starts its timer; an empty
    /// pointer takes them away. `clearFaults` leaves them.
    void injectFaults(std::shared_ptr<FaultInjector> injector);

private:
    std::shared_ptr<GatewayCore> core_;
};

}  // namespace lumo::gateway
