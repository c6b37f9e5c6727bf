#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::test {

/// A websocket server on 127.0.0.1 for tests and benchmarks, plain or TLS, on a port of its own.
///
/// It runs on one thread of its own; every public call may be made from any thread. With
/// `Behaviour::Serve` it accepts the upgrade on any target, records every message it receives
/// and, when `echo` is set, sends each one straight back. The other behaviours stand in for
/// gateways that misbehave. Waits take an upper bound only as a safety net: a test's outcome
/// never depends on it.
class WebsocketTestServer
{
public:
    enum class Behaviour
    {
        Serve,              ///< upgrade, then read (and echo) until the peer goes
        RejectUpgrade,      ///< answer the upgrade request with 403 Forbidden
        CloseAfterUpgrade,  ///< upgrade, then close with a websocket close frame
        CloseOnAccept,      ///< accept the TCP connection and close it at once
        StallOnAccept,      ///< accept the TCP connection and never answer
    };

    struct Tls
    {
        std::string certificateChainPem;  ///< the server's certificate (and intermediates)
        std::string privateKeyPem;
    };

    struct Options
    {
        Behaviour behaviour = Behaviour::Serve;
        bool echo = false;
        std::optional<Tls> tls;  ///< TLS when set
        bool deflate = true;     ///< accept permessage-deflate offers
    };

    explicit WebsocketTestServer(Options options);
    ~WebsocketTestServer();

    WebsocketTestServer(const WebsocketTestServer&) = delete;
    WebsocketTestServer& operator=(const WebsocketTestServer&) = delete;

    uint16_t port() const;

    /// Sends one binary message to every upgraded connection.
    void send(std::vector<char> message);
    /// Closes every open connection abruptly (TCP close, no close frame).
    void dropConnections();

    /// Messages received so far, in order of arrival.
    std::vector<std::string> received() const;
    /// Waits until at least `count` messages have arrived; false if `limit` ran out first (a bound
    /// against a hang only).
    bool waitForReceived(size_t count, std::chrono::milliseconds limit = std::chrono::minutes(1)) const;
    /// Waits until `count` upgrades have completed; false if `limit` ran out first (a bound against
    /// a hang only).
    bool waitForUpgrades(size_t count, std::chrono::milliseconds limit = std::chrono::minutes(1)) const;

    size_t acceptedConnections() const;
    size_t upgrades() const;
    /// Target and Host header of the last upgrade request read.
    std::string lastTarget() const;
    std::string lastHost() const;
    /// Whether the last upgrade request offered permessage-deflate.
    bool lastOfferedDeflate() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace lumo::test
