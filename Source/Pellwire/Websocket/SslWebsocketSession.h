#pragma once

#include "Pellwire/Websocket/ITNTlsCertificatesCollection.h"
#include "Pellwire/Websocket/WebsocketSessionBase.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace lumo::pellwire {

/// A websocket session over TLS over TCP (see `WebsocketSessionBase` for the contract).
///
/// Adds the server name indication and the TLS handshake between the TCP connect and the
/// websocket upgrade, inside the same connect window. With verification on, the peer's chain must
/// lead to one of the given roots and its certificate must name the host that was connected to;
/// a refusal on those grounds is reported as `InvalidSslCertificate`, any other handshake failure
/// as `Unauthorized`.
///
/// Construction throws `boost::system::system_error` ("context" or "engine") when OpenSSL cannot
/// make the context or the connection object. A root certificate that the store refuses does not
/// throw: the first refusal's text is kept in `certificateError()` for the builder to report.
///
/// `close()` may be called from any thread and more than once; the closing runs once: a quiet TLS
/// shutdown (no close-notify is sent or awaited), then the TCP socket is shut down and closed.
class SslWebsocketSession : public WebsocketSessionBase<SslWebsocketSession>,
                            public std::enable_shared_from_this<SslWebsocketSession>
{
public:
    using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    SslWebsocketSession(const std::shared_ptr<AbstractExecutor>& executor, WebsocketSessionSettings settings,
                        std::weak_ptr<IWebsocketListener> listener, std::weak_ptr<ITransportObserver> observer,
                        const ITNTlsCertificatesCollection& certificates, bool verifyPeer);
    ~SslWebsocketSession() override;

    void close() override;

    /// Empty, or OpenSSL's reason for refusing the first root that the store would not take.
    const std::string& certificateError() const { return certificateError_; }

private:
    friend class WebsocketSessionBase<SslWebsocketSession>;

    bool afterResolve();
    void onTcpConnected();
    void onSslHandshake(const boost::system::error_code& ec);
    void doEof();
    void onShutdown(const boost::system::error_code& ec, const std::string& what);
    void closeSocket();

    const ITNTlsCertificatesCollection& certificates_;
    const bool verifyPeer_;
    std::string certificateError_;
    boost::asio::ssl::context sslContext;
    Stream ws;
    bool tlsEstablished_ = false;  // on `strand_` only
};

/// Whether a failed TLS handshake failed because the peer's certificate did not verify.
bool isCertificateVerificationFailure(const boost::system::error_code& ec);

}  // namespace lumo::pellwire
