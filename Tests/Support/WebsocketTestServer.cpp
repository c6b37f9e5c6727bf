/*
 * Implements the test websocket server on one Asio loop run by a thread of its own. An accept
 * chain hands each TCP connection to `startSession`, which closes it, stalls it, or builds a plain
 * or TLS `ServerSession` that reads the HTTP upgrade request, records it, then rejects it or
 * upgrades and reads, echoes and sends messages. The `closers` and `senders` lists are touched on
 * the loop only, so public calls post work onto it. Counters and recorded requests and messages
 * sit behind `mutex`, and `changed` wakes the waits. Sessions hold the `Impl`, and the lists hold
 * the sessions until `closeAll` empties them.
 */
#include "Support/WebsocketTestServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace lumo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebsocketTestServer::Impl : std::enable_shared_from_this<Impl>
{
    explicit Impl(Options o)
        : options(std::move(o))
        , sslContext(asio::ssl::context::tls_server)
        , acceptor(io)
    {
        if (options.tls)
        {
            // The certificate chain and key are loaded from PEM text in memory; Asio throws if
            // either does not parse, so a bad `Tls` fails the constructor.
            sslContext.use_certificate_chain(asio::buffer(options.tls->certificateChainPem));
            sslContext.use_private_key(asio::buffer(options.tls->privateKeyPem), asio::ssl::context::pem);
        }
        // Port 0 lets the system pick a free port; the real one is read back after `listen`.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }

    void start()
    {
        // The accept must be pending before `run`, or the loop finds no work and returns at once.
        doAccept();
        thread = std::thread([this] { io.run(); });
    }

    void stop()
    {
        // Closing is posted because the acceptor and the lists belong to the loop's thread.
        asio::post(io, [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
            closeAll();
        });
        // Every pending operation now completes as aborted and lets go of its session, so the
        // loop runs out of work and returns by itself.
        if (thread.joinable())
            thread.join();
        // A connection accepted just before the acceptor closed registered itself after
        // `closeAll`; the loop has ended, so drop those too (they hold the server alive).
        closeAll();
    }

    void doAccept()
    {
        // The handler holds the `Impl`; once the acceptor closes it fails with an error and is not
        // re-armed, which ends the accept chain.
        acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                // Counted before any behaviour applies, so connections that `CloseOnAccept` or
                // `StallOnAccept` drop are counted too.
                ++self->accepted;
            }
            // As the gateway does: echoes of messages in flight must not wait for acknowledgements.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            self->startSession(std::move(socket));
            self->doAccept();
        });
    }

    void startSession(tcp::socket socket);

    void recordRequest(const http::request<http::string_body>& request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        target = std::string(request.target());
        host = std::string(request[http::field::host]);
        // A request without the header yields an empty value, so the flag is false.
        offeredDeflate =
            std::string(request[http::field::sec_websocket_extensions]).find("permessage-deflate") != std::string::npos;
    }

    void recordUpgrade()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++upgraded;
        changed.notify_all();
    }

    void recordMessage(std::string message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(std::move(message));
        changed.notify_all();
    }

    void closeAll()
    {
        // Closing sockets makes each pending operation fail, so its handler returns without
        // re-arming; clearing both lists then drops the last references they hold to the sessions.
        for (auto& closer : closers)
            closer();
        closers.clear();
        senders.clear();
    }

    Options options;
    asio::io_context io;
    asio::ssl::context sslContext;
    tcp::acceptor acceptor;
    uint16_t port = 0;
    std::thread thread;

    // Touched on the server's thread only.
    std::list<std::function<void()>> closers;
    // Filled only once an upgrade completes, so `send` reaches upgraded connections only.
    std::list<std::function<void(std::shared_ptr<std::vector<char>>)>> senders;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> messages;
    size_t accepted = 0;
    size_t upgraded = 0;
    std::string target;
    std::string host;
    bool offeredDeflate = false;
};

namespace {

template <class Stream>
class ServerSession : public std::enable_shared_from_this<ServerSession<Stream>>
{
public:
    using Impl = WebsocketTestServer::Impl;

    // The arguments go to the websocket stream as they are: a socket for the plain stream, a
    // socket and the SSL context for the TLS one.
    template <class... Args>
    ServerSession(std::shared_ptr<Impl> server, Args&&... args)
        : server_(std::move(server))
        , ws_(std::forward<Args>(args)...)
    {
    }

    void run()
    {
        auto self = this->shared_from_this();
        // Registered before the handshake and the request read, so a session stuck in either can
        // still be closed by `stop` or `dropConnections`.
        server_->closers.push_back([self] { self->closeSocket(); });
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>)
        {
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
                if (!ec)
                    self->readRequest();
            });
        }
        else
        {
            readRequest();
        }
    }

private:
    void readRequest()
    {
        auto self = this->shared_from_this();
        // The request is read by hand rather than by the websocket accept, so it can be recorded
        // and, for `RejectUpgrade`, answered with plain HTTP.
        http::async_read(ws_.next_layer(), buffer_, request_, [self](beast::error_code ec, size_t) {
            if (!ec)
                self->onRequest();
        });
    }

    void onRequest()
    {
        server_->recordRequest(request_);
        auto self = this->shared_from_this();
        if (server_->options.behaviour == WebsocketTestServer::Behaviour::RejectUpgrade)
        {
            // The response lives in a shared pointer the handler captures, so it outlives the
            // asynchronous write; the socket is closed whatever the write's outcome.
            auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
                                                                                request_.version());
            response->set(http::field::content_type, "text/plain");
            response->body() = "no";
            response->prepare_payload();
            http::async_write(ws_.next_layer(), *response, [self, response](beast::error_code, size_t) {
                self->closeSocket();
            });
            return;
        }
        websocket::permessage_deflate deflate;
        deflate.server_enable = server_->options.deflate;
        ws_.set_option(deflate);
        // Every frame this session sends is binary, echoes included.
        ws_.binary(true);
        ws_.async_accept(request_, [self](beast::error_code ec) {
            if (ec)
                return;
            self->server_->recordUpgrade();
            self->server_->senders.push_back([self](std::shared_ptr<std::vector<char>> message) {
                self->queue(std::move(message));
            });
            if (self->server_->options.behaviour == WebsocketTestServer::Behaviour::CloseAfterUpgrade)
            {
                // Nothing more is read; the session ends once the close frame has gone.
                self->ws_.async_close(websocket::close_code::going_away, [self](beast::error_code) {});
                return;
            }
            self->doRead();
        });
    }

    void doRead()
    {
        auto self = this->shared_from_this();
        ws_.async_read(readBuffer_, [self](beast::error_code ec, size_t) {
            if (ec)
                return;
            std::string text = beast::buffers_to_string(self->readBuffer_.data());
            // The buffer is emptied so the next read holds one message only.
            self->readBuffer_.consume(self->readBuffer_.size());
            // The echo is queued before the message is recorded.
            if (self->server_->options.echo)
                self->queue(std::make_shared<std::vector<char>>(text.begin(), text.end()));
            self->server_->recordMessage(std::move(text));
            self->doRead();
        });
    }

    // Only one write may be in flight on a websocket stream. A message stays at the front until
    // its write finishes, which also keeps its bytes alive. Queueing A (size 1) starts its write;
    // queueing B (size 2) only waits; when A completes it is popped and B is written.
    void queue(std::shared_ptr<std::vector<char>> message)
    {
        outgoing_.push_back(std::move(message));
        if (outgoing_.size() == 1)
            doWrite();
    }

    void doWrite()
    {
        auto self = this->shared_from_this();
        ws_.async_write(asio::buffer(*outgoing_.front()), [self](beast::error_code ec, size_t) {
            // After a failed write the queue stays as it is and no further write starts.
            if (ec)
                return;
            self->outgoing_.pop_front();
            if (!self->outgoing_.empty())
                self->doWrite();
        });
    }

    void closeSocket()
    {
        beast::error_code ignored;
        // Works on the bare TCP socket: no websocket close frame and no TLS shutdown are sent, and
        // errors are ignored.
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    std::shared_ptr<Impl> server_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    beast::flat_buffer readBuffer_;
    std::deque<std::shared_ptr<std::vector<char>>> outgoing_;
};

}  // namespace

void WebsocketTestServer::Impl::startSession(tcp::socket socket)
{
    using Behaviour = WebsocketTestServer::Behaviour;
    // Runs on the loop's thread, from the accept handler.
    if (options.behaviour == Behaviour::CloseOnAccept)
    {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        return;
    }
    if (options.behaviour == Behaviour::StallOnAccept)
    {
        // The socket is kept only by its closer, so it stays open and silent until `closeAll`
        // runs.
        auto held = std::make_shared<tcp::socket>(std::move(socket));
        closers.push_back([held] {
            beast::error_code ignored;
            held->close(ignored);
        });
        return;
    }
    if (options.tls)
        std::make_shared<ServerSession<beast::ssl_stream<beast::tcp_stream>>>(shared_from_this(), std::move(socket),
                                                                              sslContext)
            ->run();
    else
        std::make_shared<ServerSession<beast::tcp_stream>>(shared_from_this(), std::move(socket))->run();
}

WebsocketTestServer::WebsocketTestServer(Options options)
    : impl_(std::make_shared<Impl>(std::move(options)))
{
    // Started only after `make_shared`, because the accept handler needs `shared_from_this`, which
    // a constructor cannot use.
    impl_->start();
}

WebsocketTestServer::~WebsocketTestServer()
{
    // Returns only after the loop's thread has been joined.
    impl_->stop();
}

uint16_t WebsocketTestServer::port() const
{
    return impl_->port;
}

void WebsocketTestServer::send(std::vector<char> message)
{
    // One shared copy serves every session's write queue. The work is posted because `senders` is
    // touched on the loop only; with no upgraded connection nothing is sent.
    auto shared = std::make_shared<std::vector<char>>(std::move(message));
    asio::post(impl_->io, [impl = impl_, shared] {
        for (auto& sender : impl->senders)
            sender(shared);
    });
}

void WebsocketTestServer::dropConnections()
{
    // The acceptor stays open, so new connections are still accepted afterwards.
    asio::post(impl_->io, [impl = impl_] { impl->closeAll(); });
}

std::vector<std::string> WebsocketTestServer::received() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->messages;
}

bool WebsocketTestServer::waitForReceived(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The predicate's result is returned, so a count reached right at the limit still gives true;
    // a count of 0 returns true at once.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->messages.size() >= count; });
}

bool WebsocketTestServer::waitForUpgrades(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // `upgraded` counts every upgrade so far, not the connections still open.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->upgraded >= count; });
}

size_t WebsocketTestServer::acceptedConnections() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->accepted;
}

size_t WebsocketTestServer::upgrades() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->upgraded;
}

std::string WebsocketTestServer::lastTarget() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->target;
}

std::string WebsocketTestServer::lastHost() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->host;
}

bool WebsocketTestServer::lastOfferedDeflate() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->offeredDeflate;
}

}  // namespace lumo::test
