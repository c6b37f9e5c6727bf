/*
 * Runs one websocket connection straight over TCP. The stream is built on the session strand, so
 * its handlers run there. After the TCP connect, the websocket upgrade starts at once because no
 * TLS step lies between them.
 */
#include "Pellwire/Websocket/PlainWebsocketSession.h"

namespace lumo::pellwire {

PlainWebsocketSession::PlainWebsocketSession(const std::shared_ptr<AbstractExecutor>& executor,
                                             WebsocketSessionSettings settings,
                                             std::weak_ptr<IWebsocketListener> listener,
                                             std::weak_ptr<ITransportObserver> observer)
    : WebsocketSessionBase(executor, std::move(settings), std::move(listener), std::move(observer))
    , ws(strand_)
{
    TLLogLineHelper(this, TLLogLevel::trace) << "PlainWebsocketSession constructor";
    // Reads settings_, the base's copy, because the settings parameter has already been moved
    // from. The stream caps received messages, sends binary frames and applies the deflate
    // settings.
    ws.read_message_max(settings_.maxMessageSize);
    ws.binary(true);
    ws.set_option(settings_.deflateOptions);
}

PlainWebsocketSession::~PlainWebsocketSession() = default;

void PlainWebsocketSession::onTcpConnected()
{
    startWebsocketHandshake();
}

void PlainWebsocketSession::close()
{
    closed_.store(true);
    cancelTimer();
    boost::asio::post(strand_, [self = shared_from_this()] { self->closeSocket(); });
}

void PlainWebsocketSession::closeSocket()
{
    boost::system::error_code ignored;
    // Cancelling the resolver also ends a resolve that is still pending. Shutdown and close errors
    // are ignored, since the socket is dropped either way.
    resolver_.cancel();
    auto& socket = boost::beast::get_lowest_layer(ws);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace lumo::pellwire
