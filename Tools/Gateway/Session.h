#pragma once

// The socket side of one connection (plain or TLS websocket), private to the gateway.

#include <memory>
#include <vector>

namespace lumo::gateway {

/// The websocket that a Connection writes to. Gateway's thread only.
class SessionBase
{
public:
    virtual ~SessionBase() = default;
    /// Queues one binary websocket message; writes go out one at a time, in order.
    virtual void write(std::shared_ptr<const std::vector<char>> bytes) = 0;
    /// Closes the websocket with a close frame once the queued writes are out.
    virtual void closeWebsocket(bool protocolError) = 0;
    /// Closes the TCP socket at once: no websocket close, no TLS close.
    virtual void closeSocket() = 0;
    /// Closes the TCP socket like closeSocket once the queued writes are out.
    virtual void closeSocketAfterWrites() = 0;
};

}  // namespace lumo::gateway
