/*
 * Implements the transport over one websocket session at a time. Public calls raise queued_ and
 * queue their work for the Impl methods, except that sendMessage goes straight to the session when
 * nothing is queued and the connection is up; stop works on the calling thread. connectImpl reads
 * the gateway address, builds a TLS or plain session wrapped in WebsocketSession and starts it,
 * and the session reports back through the listener methods. state_ is 0 when disconnected, 1
 * while connecting and 2 once the upgrade has completed. closeSocket is the one place that resets
 * it, drops the session and tells the observer.
 */
#include "Pellwire/Websocket/TNWebsocket.h"

#include "Common/TUri.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "Pellwire/Protocol/LogMask.h"
#include "Pellwire/Websocket/PlainWebsocketSession.h"
#include "Pellwire/Websocket/SslWebsocketSession.h"
#include "Common/Log.h"
#include "Pellwire/Websocket/WebsocketSession.h"

#include <boost/algorithm/string/predicate.hpp>

namespace lumo::pellwire {

namespace {

// Allocated and never destroyed, so no exit handler frees it while a pool thread may still log it.
const std::string& kKeepAliveTimeout = *new std::string("Keep-Alive timeout. Connection terminated.");
constexpr size_t kFrameLogLimit = 4096;

WebsocketSessionSettings sessionSettings(const Timings::Websocket& timings)
{
    WebsocketSessionSettings settings;
    settings.maxMessageSize = TNWebsocket::MAX_MESSAGE_SIZE;
    settings.resolveTimeout = timings.resolveTimeout;
    settings.connectTimeout = timings.connectTimeout;
    settings.readTimeout = timings.readSilenceTimeout;
    settings.deflateOptions.server_enable = true;
    settings.deflateOptions.client_enable = true;
    return settings;
}

int toInt(TransportError error)
{
    return static_cast<int>(error);
}

/// Ends the turn of one queued call, however its implementation leaves.
class QueuedTurn
{
public:
    explicit QueuedTurn(std::atomic<int>& queued) : queued_(queued) {}
    // The destructor lowers the count even when the Impl method returns early or throws, for
    // example on a malformed address in connectImpl.
    ~QueuedTurn() { queued_.fetch_sub(1); }
    QueuedTurn(const QueuedTurn&) = delete;
    QueuedTurn& operator=(const QueuedTurn&) = delete;

private:
    std::atomic<int>& queued_;
};

}  // namespace

const std::string& TNWebsocket::DEFAULT_GATEWAY_HOST = *new std::string("pellwire.orvalo.com");

TNWebsocket::TNWebsocket(const std::shared_ptr<AbstractExecutor>& pool,
                         const ITNTlsCertificatesCollection& certificates, Timings::Websocket timings)
    : TLLoggable("Websocket")
    , ActiveObject<TNWebsocket>(pool)
    , pool_(pool)
    , certificates_(certificates)
    , timings_(timings)
{
}

TNWebsocket::~TNWebsocket()
{
    TLLogLineHelper(this, TLLogLevel::trace) << "~TNWebsocket" << " - begin";
    stop();
    TLLogLineHelper(this, TLLogLevel::trace) << "~TNWebsocket" << " - end";
}

template <typename Method, typename... Args>
void TNWebsocket::enqueue(const Method& call, Args&&... args)
{
    // A call refused after `stop` leaves the count raised, which no longer matters: the transport
    // has no session to skip to.
    queued_.fetch_add(1);
    // The count rises before the call is queued. A sendMessage on another thread therefore already
    // sees the pending call and queues behind it instead of going direct.
    call(std::forward<Args>(args)...);
}

void TNWebsocket::connect(const std::shared_ptr<ITDConfigurationProvider>& configuration,
                          const std::weak_ptr<ITransportObserver>& observer)
{
    enqueue(connect_, configuration, observer);
}

void TNWebsocket::sendMessage(const std::shared_ptr<std::vector<char>>& message)
{
    // With nothing queued ahead, the strand would only add a hop between threads: the session's
    // own strand keeps the order of the messages.
    if (queued_.load() == 0 && state_.load() == 2)
    {
        // Without a session the message goes to the queue, where sendMessageImpl drops and logs it
        // unless a session is connected by then.
        if (auto session = locked_clone(session_))
        {
            logFrame(*message);
            session->sendMessage(message);
            return;
        }
    }
    enqueue(sendMessage_, message);
}

void TNWebsocket::disconnect(const std::string& reason)
{
    TLLogLineHelper(this, TLLogLevel::debug) << "disconnect" << ": " << reason;
    enqueue(disconnect_, reason);
}

void TNWebsocket::stop()
{
    if (stopped_.exchange(true))
    {
        TLLogLineHelper(this, TLLogLevel::debug) << "stop: ignoring, already stopped";
        return;
    }
    // Runs on the calling thread. When connecting or connected, the observer hears
    // WEBSOCKET_STOPPED with UnknownError; when already disconnected, nothing is reported.
    disconnectImpl(WEBSOCKET_STOPPED);
    markShuttingDown();
}

void TNWebsocket::reportConnectFail(const std::string& text, TransportError error)
{
    TLLogLineHelper(this, TLLogLevel::error) << "reportConnectFail" << " " << text << ", " << toInt(error);
    closeSocket(text, error);
}

void TNWebsocket::readTimeoutHandler()
{
    TLLogLineHelper(this, TLLogLevel::warning) << kKeepAliveTimeout;
    lumo::visit(locked_clone(observer_), [](const std::shared_ptr<ITransportObserver>& observer) {
        // The disconnect is queued rather than run here, so it counts in queued_ and later sends
        // wait behind it. When already disconnected, only the error is reported.
        observer->onTransportError(kKeepAliveTimeout, TransportError::UnknownError);
    });
    if (state_.load() != 0)
    {
        TLLogLineHelper(this, TLLogLevel::debug) << "internalDisconnect" << ": " << kKeepAliveTimeout;
        enqueue(disconnect_, kKeepAliveTimeout);
    }
}

void TNWebsocket::connectedSuccessfullyHandler()
{
    state_.exchange(2);
    TLLogLineHelper(this, TLLogLevel::info) << "Connected";
    lumo::visit(locked_clone(observer_),
                [](const std::shared_ptr<ITransportObserver>& observer) { observer->onTransportConnected(); });
}

bool TNWebsocket::isConnected()
{
    return state_.load() == 2;
}

void TNWebsocket::connectImpl(std::shared_ptr<ITDConfigurationProvider> configuration,
                              std::weak_ptr<ITransportObserver> observer)
{
    QueuedTurn turn(queued_);
    if (state_.load() != 0)
    {
        reportConnectFail("Transport is not in disconnected state", TransportError::IncorrectState);
        return;
    }
    if (stopped_.load())
    {
        reportConnectFail("Transport is stopped", TransportError::IncorrectState);
        return;
    }
    auto pool = pool_.lock();
    if (!pool)
    {
        reportConnectFail("Executor is shut down", TransportError::IncorrectState);
        return;
    }

    auto address = configuration->getString(ConfigKeys::pellwireServiceAddr);
    TUri uri(address.has_value() ? address.value() : std::string());  // throws on a malformed address

    // With no scheme in the address the scheme is https, so a bare host still gets TLS. Only https
    // and wss, in any letter case, choose TLS.
    const std::string scheme = uri.scheme.has_value() ? uri.scheme.value() : std::string("https");
    const std::string host = uri.host.has_value() ? uri.host.value() : DEFAULT_GATEWAY_HOST;
    // Example: an address with explicit port 8080 uses 8080. One without a port uses the scheme's
    // standard port as TUri gives it, and 443 when TUri gives none.
    std::string port = "443";
    if (uri.port.has_value())
        port = std::to_string(uri.port.value());
    else if (auto standard = uri.schemeToStandardPort(); standard.has_value())
        port = std::to_string(standard.value());
    // A secure-websocket address must never carry the token in the clear.
    const bool useTls = boost::algorithm::iequals(scheme, "https") || boost::algorithm::iequals(scheme, "wss");

    // Only the exact switch turns verification off; anything else, a typo included, verifies.
    auto disable = configuration->getString(lumo::ConfigKeys::testsDisableCertificates);
    const bool verifyPeer = !(disable.has_value() && disable.value() == "1");

    TLLogLineHelper(this, TLLogLevel::debug) << "Connecting...";
    state_.exchange(1);
    {
        std::lock_guard<std::mutex> lock(observer_.mutex);
        // The new observer is set before building, so a build failure below is reported to it
        // rather than to the previous one.
        observer_.value = observer;
    }

    // Failures found while building are reported after the lock is released: reporting closes the
    // session, which takes the same lock.
    std::string buildFailure;
    std::string refusedCertificate;
    {
        std::lock_guard<std::mutex> lock(session_.mutex);
        if (!session_.value)
        {
            try
            {
                std::shared_ptr<IWebsocketSession> inner;
                std::weak_ptr<IWebsocketListener> listener = weak_from_this();
                if (useTls)
                {
                    auto tls = std::make_shared<SslWebsocketSession>(pool, sessionSettings(timings_), listener,
                                                                     observer, certificates_, verifyPeer);
                    // A refused root leaves the slot empty: the TLS session is dropped and the
                    // failure is reported below.
                    refusedCertificate = tls->certificateError();
                    inner = std::move(tls);
                }
                else
                {
                    inner = std::make_shared<PlainWebsocketSession>(pool, sessionSettings(timings_), listener, observer);
                }
                if (refusedCertificate.empty())
                    session_.value = std::make_shared<WebsocketSession>(std::move(inner));
            }
            catch (const std::exception& e)
            {
                // The session constructors throw when OpenSSL cannot make the context or the
                // connection object. The text is reported as ServiceUnavailable.
                buildFailure = e.what();
            }
        }
    }
    if (!buildFailure.empty())
    {
        reportConnectFail(buildFailure, TransportError::ServiceUnavailable);
        return;
    }
    if (!refusedCertificate.empty())
    {
        TLLogLineHelper(this, TLLogLevel::warning) << "Failed to create ssl context " << refusedCertificate;
        reportConnectFail("add certificate authority: " + refusedCertificate, TransportError::ServiceUnavailable);
        return;
    }

    auto session = locked_clone(session_);
    // Empty when a close on another thread took the session after the lock above was released. The
    // connect is then abandoned without a report here.
    if (!session)
    {
        TLLogLineHelper(this, TLLogLevel::error) << "connectImpl" << " socket closed while connecting?";
        return;
    }
    session->connect(host, port);
}

void TNWebsocket::logFrame(const std::vector<char>& message) const
{
    // The masked dump is skipped unless trace logging is on, so masking is not done at other
    // levels.
    if (!TLLog::enabled(TLLogLevel::trace))
        return;
    TLPlainLogLineHelper(TLLogLevel::trace)("Websocket", kFrameLogLimit)
        << "Sending frame via websocket (" << message.size() << " bytes)\n"
        << maskSecrets(message);
}

void TNWebsocket::sendMessageImpl(std::shared_ptr<std::vector<char>> message)
{
    QueuedTurn turn(queued_);
    auto session = locked_clone(session_);
    // A session alone is not enough: until the upgrade completes, the message is dropped and
    // logged.
    if (session && state_.load() == 2)
    {
        logFrame(*message);
        session->sendMessage(message);
        return;
    }
    TLLogLineHelper(this, TLLogLevel::info) << "Message dropped - websocket is not connected";
}

void TNWebsocket::queuedDisconnectImpl(std::string reason)
{
    QueuedTurn turn(queued_);
    disconnectImpl(std::move(reason));
}

void TNWebsocket::disconnectImpl(std::string reason)
{
    // When already disconnected, nothing is closed or reported, so a second disconnect, or a stop
    // after one, stays silent.
    if (state_.load() == 0)
        return;
    TLLogLineHelper(this, TLLogLevel::debug) << "Disconnecting...";
    closeSocket(reason, TransportError::UnknownError);
    TLLogLineHelper(this, TLLogLevel::info) << "Disconnected";
}

void TNWebsocket::closeSocket(const std::string& text, TransportError error)
{
    // State goes to 0 before closing, so isConnected already answers false while the session shuts
    // down and received messages stop being delivered.
    state_.exchange(0);
    // Taking the session empties the slot, so the next connectImpl builds a fresh one.
    if (auto holder = locked_take(session_))
    {
        holder->close();
    }
    lumo::visit(locked_clone(observer_), [&](const std::shared_ptr<ITransportObserver>& observer) {
        observer->onTransportDisconnected(text, error);
    });
}

}  // namespace lumo::pellwire
