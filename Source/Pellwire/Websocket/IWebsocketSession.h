#pragma once

#include "Pellwire/Websocket/ITransport.h"

#include <memory>
#include <string>
#include <vector>

namespace lumo::pellwire {

/// The transport as its websocket session sees it.
///
/// A session holds its listener weakly and never deletes it, so there is no virtual destructor.
/// Called on the session's strand (and, while a TLS session is built, on the transport's strand).
class IWebsocketListener
{
public:
    /// The session failed; `text` names the failed step, then ": " and the error's message.
    virtual void reportConnectFail(const std::string& text, TransportError error) = 0;
    /// The session's timer expired in whatever phase; the session closes itself afterwards.
    virtual void readTimeoutHandler() = 0;
    /// The websocket upgrade handshake has completed.
    virtual void connectedSuccessfullyHandler() = 0;
    /// Whether received messages are to be delivered.
    virtual bool isConnected() = 0;

protected:
    ~IWebsocketListener() = default;
};

/// One websocket connection attempt and its life; never reconnects.
///
/// The transport calls these on its own strand; `connect` is called once.
class IWebsocketSession
{
public:
    virtual ~IWebsocketSession() = default;

    /// Resolves, connects, handshakes and starts reading; the outcome reaches the listener.
    virtual void connect(std::string host, std::string port) = 0;
    /// Queues one binary websocket message; the bytes are shared until written.
    virtual void sendMessage(const std::shared_ptr<std::vector<char>>& message) = 0;
    /// Stops all activity and closes the connection; may be called more than once.
    virtual void close() = 0;
};

}  // namespace lumo::pellwire
