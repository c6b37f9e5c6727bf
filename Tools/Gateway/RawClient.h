#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::gateway {

/// Where and how a RawClient connects.
struct RawClientOptions
{
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    bool tls = false;
    std::string caFile;                   ///< PEM root the server's chain must lead to (TLS)
    std::string serverName = "localhost";  ///< name checked against the certificate and sent as SNI
    std::string target = "/v3/wsconnect";
    std::chrono::milliseconds connectTimeout{5000};
};

/// A bare websocket client over Beast that sends and receives whole binary messages as they
/// are, without the library's transport: the misbehaving peer of the gateway's tests and the
/// demo's client until the library's own is there.
///
/// One thread at a time. Connecting throws `boost::system::system_error` when the TCP, TLS or
/// websocket handshake fails or does not finish in time.
class RawClient
{
public:
    explicit RawClient(const RawClientOptions& options);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    /// Writes one binary message.
    void send(const std::vector<char>& bytes);
    void send(const std::string& bytes);

    /// The next message; nothing when `timeout` passes first or the connection has ended. A read
    /// that times out stays pending and is completed by the next call.
    std::optional<std::vector<char>> receive(std::chrono::milliseconds timeout);
    /// Whether the connection has ended, and how: after a close frame, `closeCode()` holds its code.
    bool ended() const;
    int closeCode() const;
    /// Sends a websocket close frame (normal) and waits for the end, at most `timeout`.
    void close(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::gateway
