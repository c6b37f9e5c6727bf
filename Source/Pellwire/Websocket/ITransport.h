#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace lumo {
class ITDConfigurationProvider;
}

namespace lumo::pellwire {

/// Why a transport failed or disconnected. Log lines print the decimal number, not the name.
enum class TransportError : int
{
    IncorrectState = 0,       ///< a connect refused: not disconnected, stopped, or the pool is gone
    InvalidToken = 1,         ///< the server closed with status 410 (raised by the Pellwire client)
    InvalidSslCertificate = 2,///< the peer's certificate did not verify
    BadRequest = 3,           ///< never raised
    InternalError = 4,        ///< never raised
    ServerError = 5,          ///< a failed reply status (raised by the Pellwire client)
    Unauthorized = 6,         ///< any other TLS handshake failure, or the websocket upgrade failed
    UnexpectedResponse = 7,   ///< the server closed with status 406 (raised by the Pellwire client)
    WsError = 8,              ///< never raised
    NetError = 9,             ///< never raised
    StdError = 10,            ///< never raised
    TooManyRequests = 11,     ///< reply status 429 (raised by the Pellwire client)
    ServiceUnavailable = 12,  ///< a network step of a session failed, or a root could not be added
    ProtocolError = 13,       ///< the server closed with status 417 (raised by the Pellwire client)
    UnknownError = 14,        ///< a session timed out, or a disconnect or stop was asked for
};

/// The names of `TransportError`, entry n naming value n.
inline const std::array<std::string, 15> TRANSPORT_ERRORS = {
    "INCORRECT STATE", "INVALID_TOKEN",   "INVALID_SSL_CERTIFICATE", "BAD REQUEST",      "INTERNAL ERROR",
    "SERVER ERROR",    "UNAUTHORIZED",    "UNEXPECTED RESPONSE",     "WS_ERROR",         "NET_ERROR",
    "STD_ERROR",       "TOO_MANY_REQUESTS", "SERVICE_UNAVAILABLE",   "PROTOCOL_ERROR",   "UNKNOWN_ERROR",
};

/// Request target of the websocket upgrade on the gateway.
inline const std::string PELLWIRE_V3_ENDPOINT = "/v3/wsconnect";

/// The reason that `ITransport::stop` reports; the Pellwire client does not reconnect after it.
inline const std::string WEBSOCKET_STOPPED = "Websocket stopped";

// Configuration keys are character arrays, which no exit handler destroys: a pool thread of a
// client still running may read one while the program exits.
namespace ConfigKeys {
/// The gateway address, a URL.
inline constexpr char pellwireServiceAddr[] = "LUMOPellwireServiceAddr";
// Part of the configuration vocabulary; the transport always connects directly and never reads them.
inline const std::string pellwireProxyHost = "LUMOPellwireProxyHost";
inline const std::string pellwireProxyPort = "LUMOPellwireProxyPort";
inline const std::string pellwireProxyUsername = "LUMOPellwireProxyUsername";
inline const std::string pellwireProxyPassword = "LUMOPellwireProxyPassword";
inline const std::string pellwireNonProxyHosts = "LUMOPellwireNonProxyHosts";
}  // namespace ConfigKeys

/// Callbacks of a transport, implemented by the Pellwire client.
///
/// Held weakly everywhere: a callback whose observer is gone is skipped. The first three run on
/// the transport's strand, a session's strand or the thread that calls `stop()`;
/// `onMessageReceived` runs on the session's strand. Implementations must return quickly.
class ITransportObserver
{
public:
    virtual ~ITransportObserver() = default;

    /// The websocket upgrade has completed; messages may now be sent.
    virtual void onTransportConnected() = 0;
    /// The attempt failed or the connection is gone; the transport accepts a new `connect`.
    virtual void onTransportDisconnected(const std::string& reason, TransportError error) = 0;
    /// A session timed out; a disconnect follows unless the transport is already disconnected.
    virtual void onTransportError(const std::string& reason, TransportError error) = 0;
    /// One complete websocket message; the bytes are shared, not copied again.
    virtual void onMessageReceived(const std::shared_ptr<std::vector<char>>& message) = 0;
};

/// The byte transport that the Pellwire client owns.
///
/// Every outcome arrives later through the observer; the calls report nothing to the caller.
/// `connect`, `sendMessage` and `disconnect` are queued and return at once; `stop` does its work
/// on the calling thread and is final.
class ITransport
{
public:
    virtual ~ITransport() = default;

    /// Starts connecting. `configuration` must not be null; `observer` replaces the earlier one
    /// when the connect is accepted.
    virtual void connect(const std::shared_ptr<ITDConfigurationProvider>& configuration,
                         const std::weak_ptr<ITransportObserver>& observer) = 0;
    /// Sends one message once connected; dropped silently otherwise.
    virtual void sendMessage(const std::shared_ptr<std::vector<char>>& message) = 0;
    /// Closes the connection; the observer hears the reason back.
    virtual void disconnect(const std::string& reason) = 0;
    /// The final disconnect; afterwards every call is ignored.
    virtual void stop() = 0;
};

}  // namespace lumo::pellwire

namespace lumo::ConfigKeys {
/// Switches the check of the gateway's certificate off when it holds exactly "1"; for tests only.
inline constexpr char testsDisableCertificates[] = "LUMOTestsDisableCertificates";
}  // namespace lumo::ConfigKeys
