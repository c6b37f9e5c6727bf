/*
 * Runs a websocket gateway on one background event-loop thread. GatewayCore listens and wraps each
 * accepted socket in a Session, plain or TLS. Each Session reads the HTTP upgrade request, applies
 * any queued upgrade faults and completes the websocket handshake; it then passes incoming
 * messages to its Connection and sends queued writes one at a time. Sessions stay alive by
 * capturing shared_from_this in every pending handler, while GatewayCore holds them only weakly so
 * stop() can close them all. State reached from other threads (connections, routes, tokens, fault
 * queues, held replies) sits behind mutex_, whereas sessions_ and timers_ are touched only on the
 * gateway's thread.
 */
#include "GatewayCore.h"

#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Common/UidGenerator.h"
#include "FaultInjector.h"

namespace lumo::gateway {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

// Any upgrade whose target differs from this exact string, a query string included, is answered
// with 404.
constexpr const char* WEBSOCKET_ENDPOINT = "/v3/wsconnect";
// The largest message a client may send, as large as the client's own read limit.
constexpr std::size_t MAX_MESSAGE_SIZE = 8 * 1024 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

/// One accepted TCP connection: TLS handshake (TLS kind), upgrade request, websocket handshake,
/// then the read loop and the write queue. Lives while one of its operations is pending; the
/// gateway's thread only.
template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>>
{
public:
    // The arguments go to the websocket stream: the moved socket, plus the SSL context for the TLS
    // kind.
    template <typename... Args>
    Session(GatewayCore& core, Args&&... args) : core_(core), ws_(std::forward<Args>(args)...)
    {
    }

    void start()
    {
        // Chosen at compile time: only the TLS kind has a handshake before the HTTP upgrade
        // request. A failed handshake ends the session without any HTTP reply.
        if constexpr (std::is_same_v<Stream, TlsStream>)
            ws_.next_layer().async_handshake(net::ssl::stream_base::server,
                                             [self = this->shared_from_this()](beast::error_code ec) {
                                                 if (ec)
                                                     return self->finish();
                                                 self->readUpgradeRequest();
                                             });
        else
            readUpgradeRequest();
    }

    // Writes are ignored before the upgrade is accepted, once a close is requested and after the
    // session has finished. Each call queues one message. Only one async_write runs at a time, and
    // writeNext drains the rest from its completion handler.
    void write(std::shared_ptr<const std::vector<char>> bytes) override
    {
        if (done_ || closeRequested_ || !connection_)
            return;
        queue_.push_back(std::move(bytes));
        if (!writing_)
            writeNext();
    }

    // The first request wins: later calls do nothing, including ones asking for a different code.
    // Before the upgrade there is no websocket to close, so the socket is dropped. During a write
    // the close frame waits, and writeNext sends it once the queue is empty.
    void closeWebsocket(bool protocolError) override
    {
        if (done_ || closeRequested_)
            return;
        closeRequested_ = true;
        closeCode_ = protocolError ? websocket::close_code::protocol_error : websocket::close_code::normal;
        if (!connection_)
            return closeSocket();
        if (!writing_)
            sendClose();
    }

    // If a write is in flight, the socket is closed once the queue empties; otherwise it is closed
    // at once, without a close frame.
    void closeSocketAfterWrites() override
    {
        if (writing_)
            dropAfterWrites_ = true;
        else
            closeSocket();
    }

    // Errors are ignored because the socket may already be closed. Closing cancels any pending
    // read, whose handler then runs finish().
    void closeSocket() override
    {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void readUpgradeRequest()
    {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             // Any read error ends the session, including the peer closing before
                             // a full request arrives.
                             if (ec)
                                 return self->finish();
                             self->onUpgradeRequest();
                         });
    }

    // Every upgrade request is counted, including refused ones. Order matters: a non-upgrade
    // request or a wrong target gets 404 without consuming a fault. Only then is one refusal
    // taken, and one delay is taken only if no refusal applies. A delayed accept never runs if the
    // gateway stops first.
    void onUpgradeRequest()
    {
        core_.upgradeRequested();
        if (!websocket::is_upgrade(request_) || request_.target() != WEBSOCKET_ENDPOINT)
            return refuse(404);
        if (auto status = core_.takeUpgradeRefusal())
            return refuse(*status);
        if (auto delay = core_.takeUpgradeDelay())
            return core_.after(*delay, [self = this->shared_from_this()] { self->accept(); });
        accept();
    }

    // The response lives on the heap and is captured by the handler, so it outlives the async
    // write. Whatever the write's outcome, the socket is closed and the session finished. For
    // example, refuse(503) sends a 503 with a short text body and Connection: close.
    void refuse(unsigned status)
    {
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(request_.version());
        response->result(status);
        response->set(http::field::content_type, "text/plain");
        response->body() = "Upgrade refused\n";
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
                              self->closeSocket();
                              self->finish();
                          });
    }

    // Enables permessage-deflate for clients that offer it, caps incoming messages at
    // MAX_MESSAGE_SIZE and sends every message as binary. The Connection is made only after the
    // handshake succeeds, so connections_ lists only upgraded sessions. A queued new-connection
    // close is sent after pings are armed and before the first read starts.
    void accept()
    {
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        ws_.set_option(deflate);
        ws_.read_message_max(MAX_MESSAGE_SIZE);
        ws_.binary(true);
        ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->finish();
            self->connection_ = self->core_.addConnection(
                self->weak_from_this(), std::string(self->request_[http::field::host]),
                std::string(self->request_.target()));
            // Only now does a write reach the socket: the quiet clock starts here, so the first
            // ping is never recorded without going out.
            self->connection_->pingWhenQuiet(self->core_.pingInterval_);
            if (auto close = self->core_.takeNewConnectionClose())
                self->connection_->sendClose(close->first, close->second);
            self->readNext();
        });
    }

    // Each message is copied out and the buffer emptied, so every read starts from an empty
    // buffer. The loop stops once finish() has run.
    void readNext()
    {
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec)
                return self->finish();
            const auto data = self->buffer_.data();
            const char* begin = static_cast<const char*>(data.data());
            std::vector<char> bytes(begin, begin + data.size());
            self->buffer_.consume(self->buffer_.size());
            self->connection_->received(bytes);
            if (!self->done_)
                self->readNext();
        });
    }

    // Called only with a non-empty queue. The message stays at the front of the queue, and so
    // stays alive, until its write completes. After a completed write the handler takes the first
    // of these that applies: close the socket if closeSocketAfterWrites asked and the queue is
    // empty; write the next message; send the close frame that a closeWebsocket call left waiting.
    void writeNext()
    {
        writing_ = true;
        ws_.async_write(net::buffer(*queue_.front()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            // A failed write closes the socket without calling finish(); the
                            // pending read's error leads there.
                            if (ec)
                                return self->closeSocket();
                            self->queue_.pop_front();
                            if (self->dropAfterWrites_ && self->queue_.empty())
                                self->closeSocket();
                            else if (!self->queue_.empty() && !self->done_)
                                self->writeNext();
                            else if (self->closeRequested_)
                                self->sendClose();
                        });
    }

    // Unsent messages are dropped, because the peer receives nothing after a close frame. Only a
    // failed close closes the socket here.
    void sendClose()
    {
        queue_.clear();
        ws_.async_close(closeCode_, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec)
                self->closeSocket();
        });
    }

    // Runs once, on the first error only. It closes the socket and, if the upgrade got that far,
    // tells the Connection that it has ended.
    void finish()
    {
        if (done_)
            return;
        done_ = true;
        closeSocket();
        if (connection_)
            connection_->ended();
    }

    GatewayCore& core_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    // Null until async_accept succeeds; write and closeWebsocket use it to tell an upgraded
    // session from a raw one.
    std::shared_ptr<Connection> connection_;
    // Messages waiting to be sent; the front one is in flight while writing_ is true.
    std::deque<std::shared_ptr<const std::vector<char>>> queue_;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool dropAfterWrites_ = false;
    bool done_ = false;
    websocket::close_code closeCode_ = websocket::close_code::normal;
};

// TLS is on when either file is set, and both files are then loaded; a load failure throws here.
// Binding happens in the constructor so port() is known before start(). With port 0 the system
// picks a port, which is read back from the bound endpoint.
GatewayCore::GatewayCore(const GatewayOptions& options) : acceptor_(io_), pingInterval_(options.pingInterval)
{
    if (!options.certificateFile.empty() || !options.keyFile.empty())
    {
        ssl_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        ssl_->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                          net::ssl::context::no_sslv3);
        ssl_->use_certificate_chain_file(options.certificateFile);
        ssl_->use_private_key_file(options.keyFile, net::ssl::context::pem);
    }
    const net::ip::tcp::endpoint endpoint(net::ip::make_address(options.address), options.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
}

void GatewayCore::start()
{
    accept();
    // The first accept is queued before the thread starts, so io_.run() has pending work and does
    // not return at once.
    thread_ = std::thread([this] { io_.run(); });
}

void GatewayCore::stop()
{
    // exchange makes only the first call post closeAll; later calls only join. closeAll is posted
    // because the acceptor, sessions and timers belong to the gateway's thread.
    if (!stopped_.exchange(true))
        net::post(io_, [this] { closeAll(); });
    // Joining is skipped when stop() runs on the gateway's thread itself, since a thread cannot
    // join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

// Closing the acceptor makes its pending accept complete with an error, and that accept does not
// re-arm. Sessions still alive get their sockets closed, and their own handlers then end them.
// Cancelled timers run their handlers with an error, so their tasks are skipped.
void GatewayCore::closeAll()
{
    beast::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& weak : sessions_)
        if (auto session = weak.lock())
            session->closeSocket();
    sessions_.clear();
    for (const auto& timer : timers_)
        timer->cancel();
    timers_.clear();
}

void GatewayCore::accept()
{
    acceptor_.async_accept([this](beast::error_code ec, net::ip::tcp::socket socket) {
        // Each completion arms the next accept unless accepting failed or the gateway is stopping;
        // this is how the accept loop ends.
        if (ec || stopped_)
            return;
        beast::error_code ignored;
        // Disables Nagle so small websocket frames go out without delay. A failure here is
        // ignored.
        socket.set_option(net::ip::tcp::no_delay(true), ignored);
        // Forget sessions that have ended, so the list stays as long as the live ones.
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.expired(); }),
                        sessions_.end());
        if (ssl_)
        {
            auto session = std::make_shared<Session<TlsStream>>(*this, std::move(socket), *ssl_);
            sessions_.push_back(session);
            session->start();
        }
        else
        {
            auto session = std::make_shared<Session<PlainStream>>(*this, std::move(socket));
            sessions_.push_back(session);
            session->start();
        }
        accept();
    });
}

void GatewayCore::after(std::chrono::milliseconds delay, std::function<void()> task)
{
    if (stopped_)
        return;
    // The timer is held twice: by timers_, so closeAll can cancel it, and by its handler, so it
    // lives until the wait completes.
    auto timer = std::make_shared<net::steady_timer>(io_, delay);
    timers_.insert(timer);
    timer->async_wait([this, timer, task = std::move(task)](beast::error_code ec) {
        timers_.erase(timer);
        if (!ec && !stopped_)
            task();
    });
}

std::shared_ptr<Connection> GatewayCore::addConnection(const std::weak_ptr<SessionBase>& session,
                                                       const std::string& host, const std::string& target)
{
    // Numbers are 1-based in order of arrival: the third upgraded connection gets 3, which
    // waitForConnection(3) returns.
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection = std::make_shared<Connection>(weak_from_this(), session, static_cast<int>(connections_.size()) + 1,
                                                  host, target);
        connections_.push_back(connection);
    }
    // Notifies after releasing the lock, so woken waiters can take the lock at once.
    connectionAdded_.notify_all();
    return connection;
}

std::vector<std::shared_ptr<Connection>> GatewayCore::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Waits until at least `number` connections exist, then returns the one with that number; returns
// nullptr on timeout. A number below 1 satisfies the wait at once and yields nullptr.
std::shared_ptr<Connection> GatewayCore::waitForConnection(int number, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!connectionAdded_.wait_for(lock, timeout, [&] { return static_cast<int>(connections_.size()) >= number; }))
        return nullptr;
    return number >= 1 ? connections_[number - 1] : nullptr;
}

// ---- routes ----

void GatewayCore::route(const std::string& pathPrefix, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[pathPrefix] = std::move(handler);
}

// Picks the longest registered prefix that matches the path at a segment boundary. With prefixes
// "/a" and "/a/b", "/a/b/c" goes to "/a/b", "/a/x" goes to "/a", and "/ab" matches neither. An
// empty prefix matches every path. With no match, an empty Handler is returned.
Handler GatewayCore::handlerFor(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Handler* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [prefix, handler] : routes_)
    {
        const bool matches = path.compare(0, prefix.size(), prefix) == 0 &&
                             (path.size() == prefix.size() || prefix.empty() || prefix.back() == '/' ||
                              path[prefix.size()] == '/');
        if (matches && (!best || prefix.size() > bestLength))
        {
            best = &handler;
            bestLength = prefix.size();
        }
    }
    return best ? *best : Handler();
}

// ---- continuation tokens ----

std::string GatewayCore::issueContinuationToken()
{
    // The token is made before locking. The set only records issued tokens, so
    // issuedContinuationToken can tell them from unknown ones on any connection.
    auto token = lumo::UidGenerator::getWithPrefix("CT");
    std::lock_guard<std::mutex> lock(mutex_);
    continuationTokens_.insert(token);
    return token;
}

bool GatewayCore::issuedContinuationToken(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return continuationTokens_.count(token) > 0;
}

// ---- faults ----

template <typename T>
std::optional<T> GatewayCore::take(std::deque<std::pair<T, Counted>>& faults)
{
    // Always serves the front fault; callers hold mutex_. With count 2, the first take returns the
    // value and leaves 1 use, and the second returns it and removes it. A negative count is never
    // decremented, so that fault stays until cleared.
    if (faults.empty())
        return std::nullopt;
    auto& [value, counted] = faults.front();
    T taken = value;
    if (counted.remaining > 0 && --counted.remaining == 0)
        faults.pop_front();
    return taken;
}

void GatewayCore::refuseUpgrades(int count, unsigned httpStatus)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of zero adds nothing, and a negative count lasts until cleared. A new fault queues
    // behind earlier ones of the same kind.
    if (count != 0)
        upgradeRefusals_.push_back({httpStatus, {count}});
}

void GatewayCore::delayUpgrades(std::chrono::milliseconds delay, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 0)
        upgradeDelays_.push_back({delay, {count}});
}

void GatewayCore::answerInits(InitAnswer answer, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 0)
        initAnswers_.push_back({std::move(answer), {count}});
}

void GatewayCore::closeNewConnections(unsigned code, const std::string& statusText, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 0)
        newConnectionCloses_.push_back({{code, statusText}, {count}});
}

void GatewayCore::replyFault(const std::string& method, const std::string& pathPrefix, ReplyFault fault, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count != 0)
        replyFaults_.push_back({{method, pathPrefix, fault}, {count}});
}

void GatewayCore::clearFaults()
{
    // Held replies, the fault injector and notification holding are left as they are.
    std::lock_guard<std::mutex> lock(mutex_);
    upgradeRefusals_.clear();
    upgradeDelays_.clear();
    initAnswers_.clear();
    newConnectionCloses_.clear();
    replyFaults_.clear();
}

void GatewayCore::holdReply(std::function<void()> send)
{
    std::lock_guard<std::mutex> lock(mutex_);
    heldReplies_.push_back(std::move(send));
}

std::size_t GatewayCore::heldReplies() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heldReplies_.size();
}

void GatewayCore::releaseHeldReplies()
{
    // The list is swapped out under the lock, and the sends run on the gateway's thread outside
    // it, so a send may take mutex_ again. Replies held after this call wait for the next release.
    std::vector<std::function<void()>> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held.swap(heldReplies_);
    }
    boost::asio::post(io_, [held = std::move(held)] {
        for (const auto& send : held)
            send();
    });
}

void GatewayCore::acceptUpgrades()
{
    // Unlike clearFaults, this removes only upgrade refusals and delays.
    std::lock_guard<std::mutex> lock(mutex_);
    upgradeRefusals_.clear();
    upgradeDelays_.clear();
}

void GatewayCore::setFaultInjector(std::shared_ptr<FaultInjector> injector)
{
    std::lock_guard<std::mutex> lock(mutex_);
    injector_ = std::move(injector);
}

std::shared_ptr<FaultInjector> GatewayCore::faultInjector() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return injector_;
}

std::optional<unsigned> GatewayCore::takeUpgradeRefusal()
{
    // Each take locks mutex_ because other threads also change the fault queues.
    std::lock_guard<std::mutex> lock(mutex_);
    return take(upgradeRefusals_);
}

std::optional<std::chrono::milliseconds> GatewayCore::takeUpgradeDelay()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return take(upgradeDelays_);
}

std::optional<InitAnswer> GatewayCore::takeInitAnswer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return take(initAnswers_);
}

std::optional<std::pair<unsigned, std::string>> GatewayCore::takeNewConnectionClose()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return take(newConnectionCloses_);
}

std::optional<ReplyFault> GatewayCore::takeReplyFault(const std::string& method, const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike take, this searches for the first fault whose method matches case-insensitively and
    // whose prefix starts the path as plain text, so "/a" also matches "/ab". With count 1 on
    // ("GET", "/v3/x"), the first GET of "/v3/x/y" returns that fault and removes it. The function
    // returns right after erasing, so `it` is not used again.
    for (auto it = replyFaults_.begin(); it != replyFaults_.end(); ++it)
    {
        auto& [match, counted] = *it;
        if (!boost::beast::iequals(match.method, method) || path.compare(0, match.pathPrefix.size(), match.pathPrefix) != 0)
            continue;
        ReplyFault fault = match.fault;
        if (counted.remaining > 0 && --counted.remaining == 0)
            replyFaults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

}  // namespace lumo::gateway
