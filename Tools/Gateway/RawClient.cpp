/*
 * Drives one blocking websocket client connection, plain or TLS, to talk to the gateway directly.
 * Each operation starts an asynchronous Beast call, then spins the private io_context through
 * runUntil until the handler has run or a timeout passes, so everything happens on the caller's
 * thread. The constructor connects and completes the handshake, or throws. After that, send writes
 * one binary message and receive returns the next message or nothing. A close or a read error
 * marks the connection ended, and from then on receive returns nothing.
 */
#include "RawClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

namespace lumo::gateway {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

// The constructor sets exactly one of plain and secure, and withStream hands that one to the given
// code.
struct RawClient::Impl
{
    net::io_context io;
    net::ssl::context ssl{net::ssl::context::tls_client};
    std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
    std::unique_ptr<websocket::stream<TlsStream>> secure;

    beast::flat_buffer buffer;
    // A read can outlive a receive that timed out. reading stays true, so the next receive waits
    // for that same read instead of starting another.
    bool reading = false;
    bool readDone = false;
    beast::error_code readError;
    bool ended = false;
    // The close code from the peer's close frame, or 0 if none arrived.
    int closeCode = 0;

    template <typename F>
    void withStream(F&& f)
    {
        if (secure)
            f(*secure);
        else
            f(*plain);
    }

    /// Runs the event loop until `done` holds or `timeout` passes.
    template <typename Done>
    bool runUntil(Done done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done())
        {
            // restart is needed because run_one_until leaves the context stopped when it runs out
            // of work. At the deadline the result is done(), so a handler that ran in the last
            // step still counts.
            io.restart();
            if (io.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline)
                return done();
        }
        return true;
    }

    void startRead()
    {
        reading = true;
        readDone = false;
        withStream([this](auto& ws) {
            ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
                readDone = true;
                readError = ec;
            });
        });
    }

    void noteEnd()
    {
        ended = true;
        withStream([this](auto& ws) { closeCode = ws.reason().code; });
    }
};

RawClient::RawClient(const RawClientOptions& options) : impl_(std::make_unique<Impl>())
{
    auto& io = impl_->io;
    net::ip::tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(options.host, std::to_string(options.port));
    // The Host header pairs serverName with the port: serverName "localhost" and port 8443 give
    // "localhost:8443".
    const std::string hostHeader = options.serverName + ":" + std::to_string(options.port);

    auto handshake = [&](auto& ws, auto&& beforeUpgrade) {
        beast::get_lowest_layer(ws).expires_after(options.connectTimeout);
        // Connecting and the TLS steps in beforeUpgrade are synchronous; only the websocket
        // handshake wait is bounded by runUntil.
        beast::get_lowest_layer(ws).connect(endpoints);
        beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true));
        beforeUpgrade();
        ws.binary(true);
        ws.read_message_max(0);  // a bare client: the gateway's limit is under test, not this one's
        beast::error_code ec;
        bool done = false;
        ws.async_handshake(hostHeader, options.target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        impl_->runUntil([&] { return done; }, options.connectTimeout);
        // Both a timeout and a handshake failure throw, so once construction returns the client is
        // connected.
        if (!done)
            throw boost::system::system_error(net::error::timed_out, "websocket handshake");
        if (ec)
            throw boost::system::system_error(ec, "websocket handshake");
        // Clears the connect expiry so later reads and writes have no deadline.
        beast::get_lowest_layer(ws).expires_never();
    };

    if (options.tls)
    {
        // The peer's certificate is checked against caFile when one is given, and its name against
        // serverName, which is also sent as SNI.
        impl_->ssl.set_verify_mode(net::ssl::verify_peer);
        if (!options.caFile.empty())
            impl_->ssl.load_verify_file(options.caFile);
        impl_->secure = std::make_unique<websocket::stream<TlsStream>>(io, impl_->ssl);
        auto& ws = *impl_->secure;
        handshake(ws, [&] {
            SSL_set_tlsext_host_name(ws.next_layer().native_handle(), options.serverName.c_str());
            ws.next_layer().set_verify_callback(net::ssl::host_name_verification(options.serverName));
            ws.next_layer().handshake(net::ssl::stream_base::client);
        });
    }
    else
    {
        impl_->plain = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
        handshake(*impl_->plain, [] {});
    }
}

RawClient::~RawClient()
{
    // Drops the socket without a close frame if the client has not ended.
    if (!impl_->ended)
        impl_->withStream([](auto& ws) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        });
}

void RawClient::send(const std::vector<char>& bytes)
{
    impl_->withStream([&](auto& ws) {
        beast::error_code ec;
        bool done = false;
        ws.async_write(net::buffer(bytes), [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        // The write holds `bytes`, `ec` and `done` until its handler runs: it never outlives this
        // call. One that has not ended within a minute is ended by closing the socket.
        if (!impl_->runUntil([&] { return done; }, std::chrono::seconds(60)))
        {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            while (!done)
                impl_->runUntil([&] { return done; }, std::chrono::seconds(60));
            if (!ec)
                ec = net::error::timed_out;
        }
        if (ec)
            throw boost::system::system_error(ec, "websocket write");
    });
}

void RawClient::send(const std::string& bytes)
{
    send(std::vector<char>(bytes.begin(), bytes.end()));
}

std::optional<std::vector<char>> RawClient::receive(std::chrono::milliseconds timeout)
{
    if (impl_->ended)
        return std::nullopt;
    // A timeout leaves the read pending and returns nothing, without ending the client. An error,
    // including the peer's close, ends the client and records closeCode.
    if (!impl_->reading)
        impl_->startRead();
    if (!impl_->runUntil([&] { return impl_->readDone; }, timeout))
        return std::nullopt;
    impl_->reading = false;
    if (impl_->readError)
    {
        impl_->noteEnd();
        return std::nullopt;
    }
    const auto data = impl_->buffer.data();
    const char* begin = static_cast<const char*>(data.data());
    std::vector<char> message(begin, begin + data.size());
    impl_->buffer.consume(impl_->buffer.size());
    return message;
}

bool RawClient::ended() const
{
    return impl_->ended;
}

int RawClient::closeCode() const
{
    return impl_->closeCode;
}

void RawClient::close(std::chrono::milliseconds timeout)
{
    // Sends a normal close and waits up to `timeout` for it to finish; the client counts as ended
    // either way.
    if (impl_->ended)
        return;
    bool done = false;
    impl_->withStream([&](auto& ws) { ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; }); });
    impl_->runUntil([&] { return done; }, timeout);
    impl_->ended = true;
}

}  // namespace lumo::gateway
