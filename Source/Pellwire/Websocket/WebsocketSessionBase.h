#pragma once

#include "Common/AbstractExecutor.h"
#include "Common/Locked.h"
#include "Common/Log.h"
#include "Common/Timer.h"
#include "Pellwire/Websocket/IWebsocketSession.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumo::pellwire {

/// What the transport gives every session it builds.
struct WebsocketSessionSettings
{
    std::uint64_t maxMessageSize = 0;  ///< read limit of the websocket stream, bytes
    std::chrono::milliseconds resolveTimeout{0};
    std::chrono::milliseconds connectTimeout{0};  ///< TCP connect and both handshakes, one window
    std::chrono::milliseconds readTimeout{0};     ///< silence allowed between received messages
    boost::beast::websocket::permessage_deflate deflateOptions;
};

/// A completion handler of the session's read or write loop. The loop is one chain of operations,
/// so the steps of the stream that complete at once (a write that the socket took whole, the
/// steps of the TLS layer) are run next on the same pool thread rather than handed to another
/// thread that has to be woken for them. Only the scheduling changes: each handler still runs on
/// the session's strand, after the handler that started its operation.
template <class Handler>
class Continuing
{
public:
    explicit Continuing(Handler handler) : handler_(std::move(handler)) {}

    template <class... Args>
    void operator()(Args&&... args)
    {
        handler_(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(Continuing*) { return true; }

private:
    Handler handler_;
};

/// What plain and TLS websocket sessions share: the connection sequence, the read loop, the write
/// queue, the one timer that bounds every phase, and failure reporting.
///
/// `Derived` holds the websocket stream `ws` and adds its own steps through `afterResolve()`
/// (false stops the sequence), `onTcpConnected()` and `close()`.
///
/// Threads: every completion handler runs on the session's own `strand` and holds a shared
/// pointer to the session. The transport's calls (`connect`, `sendMessage`, `close`) are moved
/// onto that strand too, so the stream is only ever touched there. `closed` and the timer (which
/// locks itself) are the only state read from other threads.
///
/// Failures go to the listener as `reportConnectFail(step + ": " + message, error)`; the session
/// neither logs nor closes on failure (the transport closes it in answer). A time-out in any
/// phase calls the listener's `readTimeoutHandler()` and closes the session. Once `closed` is
/// set, nothing more is reported.
template <class Derived>
class WebsocketSessionBase : public IWebsocketSession, public TLLoggable
{
public:
    using tcp = boost::asio::ip::tcp;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    WebsocketSessionBase(const std::shared_ptr<AbstractExecutor>& executor, WebsocketSessionSettings settings,
                         std::weak_ptr<IWebsocketListener> listener, std::weak_ptr<ITransportObserver> observer)
        : TLLoggable("WebsocketSession")
        , settings_(std::move(settings))
        , listener_(std::move(listener))
        , observer_(std::move(observer))
        , strand_(boost::asio::make_strand(executor->get_context()))
        , resolver_(strand_)
        , timer_(executor->allocateTimer())
        , executor_(executor)
    {
        // Nothing may fire before `connect` sets the first real window.
        lumo::visit(timer_, [](const std::shared_ptr<Timer>& timer) { timer->expires_at(Timer::clock::time_point::max()); });
    }

    ~WebsocketSessionBase() override
    {
        lumo::visit(executor_, [this](const std::shared_ptr<AbstractExecutor>& executor) {
            executor->deallocateTimer(timer_);
        });
    }

    void connect(std::string host, std::string port) override
    {
        boost::asio::post(strand_, [self = derived().shared_from_this(), host = std::move(host),
                                    port = std::move(port)]() mutable { self->startConnect(std::move(host), std::move(port)); });
    }

    void sendMessage(const std::shared_ptr<std::vector<char>>& message) override
    {
        boost::asio::post(strand_, [self = derived().shared_from_this(), message] { self->queueWrite(message); });
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }

    template <class Handler>
    auto onStrand(Handler&& handler)
    {
        return boost::asio::bind_executor(strand_, std::forward<Handler>(handler));
    }

    /// Reports a failure to the listener, unless the session is closed.
    void fail(const boost::system::error_code& ec, const std::string& what, TransportError error)
    {
        if (closed_.load())
            return;
        lumo::visit(listener_, [&](const std::shared_ptr<IWebsocketListener>& listener) {
            listener->reportConnectFail(what + ": " + ec.message(), error);
        });
    }

    /// Starts a new window of `duration` for the current phase; may be called from any thread.
    ///
    /// Only the deadline moves while the pending wait ends no later than it: that wait re-arms
    /// itself for the deadline when it fires. A busy connection so touches the timer once per
    /// window, not once per message.
    void startTimer(std::chrono::milliseconds duration)
    {
        const auto deadline = Timer::clock::now() + duration;
        std::lock_guard<std::mutex> lock(timerMutex_);
        deadline_ = deadline;
        if (!waitPending_ || deadline < armedUntil_)
            armTimer(deadline);
    }

    /// Cancels the pending wait; only a later `startTimer` arms a new one.
    void cancelTimer()
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        waitPending_ = false;
        lumo::visit(timer_, [](const std::shared_ptr<Timer>& timer) { timer->cancel(); });
    }

    /// Replaces the pending wait (if any) by one that ends at `deadline`; `timerMutex_` is held.
    void armTimer(Timer::clock::time_point deadline)
    {
        lumo::visit(timer_, [&](const std::shared_ptr<Timer>& timer) {
            timer->expires_at(deadline);
            armedUntil_ = deadline;
            waitPending_ = true;
            timer->async_wait(onStrand([self = derived().shared_from_this()](const boost::system::error_code& e) {
                self->onTimeout(e);
            }));
        });
    }

    void onTimeout(const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return;
        auto timer = timer_.lock();
        if (!timer)
            return;
        if (ec)
        {
            fail(ec, "Timer error", TransportError::ServiceUnavailable);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(timerMutex_);
            if (Timer::clock::now() < deadline_)
            {
                armTimer(deadline_);
                return;
            }
            waitPending_ = false;
        }
        if (closed_.load())
            return;
        lumo::visit(listener_, [](const std::shared_ptr<IWebsocketListener>& listener) { listener->readTimeoutHandler(); });
        derived().close();
    }

    /// True when a completion is to be ignored: the session is closed or the operation was aborted.
    bool ignored(const boost::system::error_code& ec) const
    {
        return closed_.load() || ec == boost::asio::error::operation_aborted;
    }

    void startConnect(std::string host, std::string port)
    {
        if (closed_.load())
            return;
        TLLogLineHelper(this, TLLogLevel::trace) << "Resolving " << host << ":" << port;
        host_ = std::move(host);
        startTimer(settings_.resolveTimeout);
        resolver_.async_resolve(host_, port, [self = derived().shared_from_this()](
                                                 const boost::system::error_code& ec, tcp::resolver::results_type results) {
            self->onResolve(ec, std::move(results));
        });
    }

    void onResolve(const boost::system::error_code& ec, tcp::resolver::results_type results)
    {
        if (ignored(ec))
            return;
        if (ec)
        {
            fail(ec, "Could not resolve host " + host_, TransportError::ServiceUnavailable);
            return;
        }
        TLLogLineHelper(this, TLLogLevel::trace) << "Resolved " << host_;
        if (!derived().afterResolve())
            return;
        startTimer(settings_.connectTimeout);
        boost::asio::async_connect(boost::beast::get_lowest_layer(derived().ws), results,
                                   [self = derived().shared_from_this()](const boost::system::error_code& e,
                                                                         const tcp::endpoint&) { self->onConnected(e); });
    }

    void onConnected(const boost::system::error_code& ec)
    {
        if (ignored(ec))
            return;
        if (ec)
        {
            fail(ec, "Could not connect to host " + host_, TransportError::ServiceUnavailable);
            return;
        }
        // Messages are small and often several are in flight: none may wait for the peer's
        // acknowledgement of the one before. Without the option the connection still works.
        boost::system::error_code noDelay;
        boost::beast::get_lowest_layer(derived().ws).set_option(tcp::no_delay(true), noDelay);
        derived().onTcpConnected();
    }

    /// The upgrade request: our endpoint, the Host header without the port, the library's defaults.
    void startWebsocketHandshake()
    {
        derived().ws.async_handshake(host_, PELLWIRE_V3_ENDPOINT,
                                     [self = derived().shared_from_this()](const boost::system::error_code& ec) {
                                         self->onWebsocketHandshake(ec);
                                     });
    }

    void onWebsocketHandshake(const boost::system::error_code& ec)
    {
        if (ignored(ec))
            return;
        if (ec)
        {
            fail(ec, "Failed on websocket handshake", TransportError::Unauthorized);
            return;
        }
        TLLogLineHelper(this, TLLogLevel::trace) << "Completed websocket handshake";
        // The stream belongs to the session, so the callback must not own it.
        derived().ws.control_callback(
            [this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
                onControlCallback(kind, payload);
            });
        lumo::visit(listener_,
                    [](const std::shared_ptr<IWebsocketListener>& listener) { listener->connectedSuccessfullyHandler(); });
        doRead();
    }

    void onControlCallback(boost::beast::websocket::frame_type, boost::beast::string_view)
    {
        if (TLLog::enabled(TLLogLevel::trace))
            TLLogLineHelper(this, TLLogLevel::trace) << "websocket activity detected";
        startTimer(settings_.readTimeout);
    }

    void doRead()
    {
        if (closed_.load())
            return;
        startTimer(settings_.readTimeout);
        if (TLLog::enabled(TLLogLevel::trace))
            TLLogLineHelper(this, TLLogLevel::trace) << "Doing read";
        derived().ws.async_read(readBuffer_, Continuing([self = derived().shared_from_this()](
                                                     const boost::system::error_code& ec, std::size_t bytes) {
                                    self->onRead(ec, bytes);
                                }));
    }

    void onRead(const boost::system::error_code& ec, std::size_t bytes)
    {
        if (ignored(ec))
            return;
        if (ec)
        {
            fail(ec, "read", TransportError::ServiceUnavailable);
            return;
        }
        if (bytes == 0)
        {
            doRead();
            return;
        }
        auto observer = observer_.lock();
        auto listener = listener_.lock();
        if (!observer || !listener)
            return;  // nobody to deliver to: the read loop ends, the timer closes the session
        if (listener->isConnected())
        {
            const auto data = readBuffer_.data();
            const char* begin = static_cast<const char*>(data.data());
            auto message = std::make_shared<std::vector<char>>(begin, begin + data.size());
            releaseRead(bytes);
            observer->onMessageReceived(message);
        }
        else
        {
            releaseRead(bytes);
        }
        doRead();
    }

    /// Drops a message read; the buffer keeps its room for the next one unless a rare large
    /// message made it grow far beyond the usual size.
    void releaseRead(std::size_t bytes)
    {
        readBuffer_.consume(bytes);
        if (readBuffer_.capacity() > kKeptReadCapacity)
            readBuffer_.shrink_to_fit();
    }

    /// Adds `message` to the write queue and starts writing unless a write is under way.
    void queueWrite(const std::shared_ptr<std::vector<char>>& message)
    {
        writeQueue_.push_back(message);
        if (writeQueue_.size() == 1)
            startWrite();
    }

    void startWrite()
    {
        derived().ws.async_write(boost::asio::buffer(*writeQueue_.front()),
                                 Continuing([self = derived().shared_from_this()](const boost::system::error_code& ec,
                                                                                  std::size_t bytes) {
                                     self->onWrite(ec, bytes);
                                 }));
    }

    void onWrite(const boost::system::error_code& ec, std::size_t)
    {
        if (ignored(ec))
            return;  // the item stays at the head: nothing more is written on this session
        if (ec)
        {
            fail(ec, "write", TransportError::ServiceUnavailable);
            return;
        }
        writeQueue_.pop_front();
        if (!writeQueue_.empty())
            startWrite();
    }

    static constexpr std::size_t kKeptReadCapacity = 64 * 1024;

    const WebsocketSessionSettings settings_;
    const std::weak_ptr<IWebsocketListener> listener_;
    const std::weak_ptr<ITransportObserver> observer_;
    Strand strand_;
    tcp::resolver resolver_;
    boost::beast::flat_buffer readBuffer_;
    std::string host_;
    const std::weak_ptr<Timer> timer_;
    const std::weak_ptr<AbstractExecutor> executor_;
    std::atomic<bool> closed_{false};
    // The current phase's deadline and the wait that watches it; `startTimer` runs on any thread.
    std::mutex timerMutex_;
    Timer::clock::time_point deadline_;
    Timer::clock::time_point armedUntil_;
    bool waitPending_ = false;
    // Touched on `strand_` only; each item shares the caller's bytes until its write completes.
    std::deque<std::shared_ptr<std::vector<char>>> writeQueue_;
};

}  // namespace lumo::pellwire
