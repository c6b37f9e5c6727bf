#pragma once

#include "Common/AbstractExecutor.h"
#include "Common/ActiveObject.h"
#include "Common/Locked.h"
#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "Common/Timings.h"
#include "Pellwire/Websocket/ITNTlsCertificatesCollection.h"
#include "Pellwire/Websocket/ITransport.h"
#include "Pellwire/Websocket/IWebsocketSession.h"

#include <atomic>
#include <memory>
#include <string>

namespace lumo::pellwire {

/// The websocket transport: one plain or TLS websocket session at a time to the gateway named by
/// the configuration, with its state (0 disconnected, 1 connecting, 2 connected) deciding whether
/// a connect is accepted and whether a message is sent or dropped.
///
/// `connect`, `sendMessage` and `disconnect` are queued on the transport's strand and return at
/// once (a message sent while connected with nothing queued ahead of it skips that strand and goes
/// straight to the session's write queue, which keeps the call order); `stop` runs on the caller's thread and is final (so is destruction, which stops). The
/// observer hears every outcome (see `ITransportObserver`); nothing is reported to the caller.
///
/// The gateway address (`LUMOPellwireServiceAddr`) is a URL: "https" and "wss" (any case) mean
/// TLS, anything else plain TCP; the port defaults to the scheme's standard port, else 443. The
/// peer is always verified (chain to one of `certificates` and the host name) unless the
/// configuration holds exactly "1" under `LUMOTestsDisableCertificates`. An address that does
/// not parse leaves the queued call with the parser's exception (logged by the pool) and reports
/// nothing. Must be owned by a `std::shared_ptr`; `certificates` must outlive it.
class TNWebsocket : public ITransport,
                    public IWebsocketListener,
                    public TLLoggable,
                    public ActiveObject<TNWebsocket>,
                    public noncopyable,
                    public std::enable_shared_from_this<TNWebsocket>
{
public:
    TNWebsocket(const std::shared_ptr<AbstractExecutor>& pool, const ITNTlsCertificatesCollection& certificates,
                Timings::Websocket timings = {});
    ~TNWebsocket() override;

    void connect(const std::shared_ptr<ITDConfigurationProvider>& configuration,
                 const std::weak_ptr<ITransportObserver>& observer) override;
    void sendMessage(const std::shared_ptr<std::vector<char>>& message) override;
    void disconnect(const std::string& reason) override;
    void stop() override;

    void reportConnectFail(const std::string& text, TransportError error) override;
    void readTimeoutHandler() override;
    void connectedSuccessfullyHandler() override;
    bool isConnected() override;

    /// Read limit of every session.
    static constexpr std::uint64_t MAX_MESSAGE_SIZE = 8388608;
    /// The gateway host when the configured address names none.
    static const std::string& DEFAULT_GATEWAY_HOST;

private:
    void connectImpl(std::shared_ptr<ITDConfigurationProvider> configuration,
                     std::weak_ptr<ITransportObserver> observer);
    void sendMessageImpl(std::shared_ptr<std::vector<char>> message);
    void disconnectImpl(std::string reason);
    void queuedDisconnectImpl(std::string reason);
    void closeSocket(const std::string& text, TransportError error);
    void logFrame(const std::vector<char>& message) const;
    /// Queues `call` on the strand, counted in `queued_` until its implementation has run.
    template <typename Method, typename... Args>
    void enqueue(const Method& call, Args&&... args);

    std::weak_ptr<AbstractExecutor> pool_;
    // Written by connectImpl, read by every report from any thread.
    Locked<std::weak_ptr<ITransportObserver>> observer_;
    std::atomic<int> state_{0};
    std::atomic<bool> stopped_{false};
    // Calls queued on the strand that have not run yet; a message may skip the strand only at 0.
    std::atomic<int> queued_{0};
    Locked<std::shared_ptr<IWebsocketSession>> session_;
    const ITNTlsCertificatesCollection& certificates_;
    const Timings::Websocket timings_;

    ActiveMethod<void (TNWebsocket::*)(std::string)> disconnect_{this, &TNWebsocket::queuedDisconnectImpl};
    ActiveMethod<void (TNWebsocket::*)(std::shared_ptr<ITDConfigurationProvider>, std::weak_ptr<ITransportObserver>)>
        connect_{this, &TNWebsocket::connectImpl};
    ActiveMethod<void (TNWebsocket::*)(std::shared_ptr<std::vector<char>>)> sendMessage_{
        this, &TNWebsocket::sendMessageImpl};
};

}  // namespace lumo::pellwire
