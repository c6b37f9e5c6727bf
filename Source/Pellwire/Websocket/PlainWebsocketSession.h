#pragma once

#include "Pellwire/Websocket/WebsocketSessionBase.h"

namespace lumo::pellwire {

/// A websocket session straight over TCP (see `WebsocketSessionBase` for the contract).
///
/// `close()` may be called from any thread and more than once: it marks the session closed at
/// once (so no later completion is reported), cancels the timer and shuts the socket down on the
/// session's strand. No websocket close frame is sent.
class PlainWebsocketSession : public WebsocketSessionBase<PlainWebsocketSession>,
                              public std::enable_shared_from_this<PlainWebsocketSession>
{
public:
    using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    PlainWebsocketSession(const std::shared_ptr<AbstractExecutor>& executor, WebsocketSessionSettings settings,
                          std::weak_ptr<IWebsocketListener> listener, std::weak_ptr<ITransportObserver> observer);
    ~PlainWebsocketSession() override;

    void close() override;

private:
    friend class WebsocketSessionBase<PlainWebsocketSession>;

    bool afterResolve() { return true; }
    void onTcpConnected();
    void closeSocket();

    Stream ws;
};

}  // namespace lumo::pellwire
