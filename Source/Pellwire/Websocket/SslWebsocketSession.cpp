/*
 * Builds a websocket stream over TLS over TCP with its own OpenSSL context, loaded with the given
 * roots at construction. After resolving, afterResolve sets the server name and, with verification
 * on, the host or address check. The TCP connect then leads to the TLS handshake, and only its
 * success sets tlsEstablished_ and starts the websocket upgrade. Closing runs once: on the strand
 * it ends the TLS session when one exists and then closes the socket, or else closes the socket
 * directly.
 */
#include "Pellwire/Websocket/SslWebsocketSession.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace lumo::pellwire {

namespace {

boost::system::error_code lastSslError()
{
    // ERR_get_error removes and returns the oldest code in the calling thread's OpenSSL error
    // queue; it returns zero when the queue is empty.
    return boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
}

/// Puts every certificate of every PEM text into the store; answers the text of the first refusal.
std::string addCertificateAuthorities(SSL_CTX* context, const std::vector<std::string>& pems)
{
    std::string refusal;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const auto& pem : pems)
    {
        // The BIO reads the text in place. A failed allocation skips that text without recording a
        // refusal.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                       &BIO_free);
        if (!bio)
            continue;
        while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        {
            int added = X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
            if (added != 1)
            {
                if (refusal.empty())
                    refusal = lastSslError().message();
                // A refusal ends the reading of this text only. For a text of three certificates
                // whose second is refused, the third is skipped, later texts are still read, and
                // only the first refusal's message is kept.
                break;
            }
        }
        // The end of a text leaves "no start line" in the queue; it is no error.
        ERR_clear_error();
    }
    return refusal;
}

boost::asio::ssl::context makeContext(const ITNTlsCertificatesCollection& certificates, std::string& refusal)
{
    boost::asio::ssl::context context(boost::asio::ssl::context::sslv23_client);
    // refusal is the out parameter that the constructor passes as certificateError_. That member
    // is declared before sslContext, so it already exists when this writes to it.
    refusal = addCertificateAuthorities(context.native_handle(), certificates.certificates());
    return context;
}

}  // namespace

bool isCertificateVerificationFailure(const boost::system::error_code& ec)
{
    // The asio SSL category carries the raw OpenSSL code, so its reason part can be compared with
    // the verify-failed reason.
    return ec.category() == boost::asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

SslWebsocketSession::SslWebsocketSession(const std::shared_ptr<AbstractExecutor>& executor,
                                         WebsocketSessionSettings settings, std::weak_ptr<IWebsocketListener> listener,
                                         std::weak_ptr<ITransportObserver> observer,
                                         const ITNTlsCertificatesCollection& certificates, bool verifyPeer)
    : WebsocketSessionBase(executor, std::move(settings), std::move(listener), std::move(observer))
    , certificates_(certificates)
    , verifyPeer_(verifyPeer)
    , sslContext(makeContext(certificates_, certificateError_))
    , ws(strand_, sslContext)
{
    TLLogLineHelper(this, TLLogLevel::trace) << "SslWebsocketSession constructor";
    // settings_ is the base's copy; the settings parameter has been moved from.
    ws.read_message_max(settings_.maxMessageSize);
    ws.binary(true);
    ws.set_option(settings_.deflateOptions);

    SSL* ssl = ws.next_layer().native_handle();
    // Quiet shutdown makes the TLS shutdown in doEof end locally, with no close-notify exchanged.
    SSL_set_quiet_shutdown(ssl, 1);
    if (verifyPeer_)
    {
        // Keeps the verify callback already set on the connection and changes only the mode.
        SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSL_get_verify_callback(ssl));
    }
    else
    {
        TLLogLineHelper(this, TLLogLevel::error) << "SslWebsocketSession WITHOUT peer certificate verification";
        SSL_set_verify(ssl, SSL_VERIFY_NONE, SSL_get_verify_callback(ssl));
    }
}

SslWebsocketSession::~SslWebsocketSession() = default;

bool SslWebsocketSession::afterResolve()
{
    TLLogLineHelper(this, TLLogLevel::trace) << "Enabling SNI";
    SSL* ssl = ws.next_layer().native_handle();
    if (!SSL_set_tlsext_host_name(ssl, host_.c_str()))
    {
        fail(lastSslError(), "set SNI hostname", TransportError::ServiceUnavailable);
        return false;
    }
    if (verifyPeer_)
    {
        // The chain alone proves nothing about whom we talk to: the certificate must name the host.
        boost::system::error_code notAnAddress;
        // make_address fails for anything that is not a literal IP address. A set notAnAddress
        // therefore picks the host-name check, and an empty one picks the address check.
        boost::asio::ip::make_address(host_, notAnAddress);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        int accepted = notAnAddress ? X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0)
                                    : X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
        if (accepted != 1)
        {
            fail(lastSslError(), "set SNI hostname", TransportError::ServiceUnavailable);
            return false;
        }
    }
    return true;
}

void SslWebsocketSession::onTcpConnected()
{
    TLLogLineHelper(this, TLLogLevel::trace) << "Connected to " << host_;
    ws.next_layer().async_handshake(boost::asio::ssl::stream_base::client,
                                    [self = shared_from_this()](const boost::system::error_code& ec) {
                                        self->onSslHandshake(ec);
                                    });
}

void SslWebsocketSession::onSslHandshake(const boost::system::error_code& ec)
{
    if (ignored(ec))
        return;
    if (ec)
    {
        fail(ec, "Failed on ssl handshake",
             isCertificateVerificationFailure(ec) ? TransportError::InvalidSslCertificate : TransportError::Unauthorized);
        return;
    }
    // Read by the closing step on the same strand to choose between a TLS shutdown and a plain
    // socket close.
    tlsEstablished_ = true;
    TLLogLineHelper(this, TLLogLevel::trace) << "Performed SSL handshake";
    startWebsocketHandshake();
}

void SslWebsocketSession::close()
{
    doEof();
}

void SslWebsocketSession::doEof()
{
    // The exchange lets only the first of several close calls go on, from whichever thread it
    // comes.
    if (closed_.exchange(true))
        return;
    TLLogLineHelper(this, TLLogLevel::trace) << "Closing SSL websocket";
    startTimer(settings_.connectTimeout);
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->resolver_.cancel();
        if (!self->tlsEstablished_)
        {
            // No TLS session to end: a shutdown now would fail and leave the socket open.
            self->closeSocket();
            return;
        }
        self->ws.next_layer().async_shutdown(
            [self](const boost::system::error_code& ec) { self->onShutdown(ec, "SSL shutdown"); });
    });
}

void SslWebsocketSession::onShutdown(const boost::system::error_code& ec, const std::string&)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    // Whatever the TLS layer answered, the TCP connection is of no further use.
    closeSocket();
}

void SslWebsocketSession::closeSocket()
{
    boost::system::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(ws);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace lumo::pellwire
