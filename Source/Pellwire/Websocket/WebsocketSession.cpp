/*
 * Forwards connect, send and close to the inner session it wraps; destroying the wrapper closes
 * that session first and then drops its reference.
 */
#include "Pellwire/Websocket/WebsocketSession.h"

namespace lumo::pellwire {

WebsocketSession::WebsocketSession(std::shared_ptr<IWebsocketSession> inner)
    : inner_(std::move(inner))
{
}

WebsocketSession::~WebsocketSession()
{
    // Only the destructor checks for null; the forwarding methods assume an inner session was
    // given.
    if (inner_)
        inner_->close();
    inner_.reset();
}

void WebsocketSession::connect(std::string host, std::string port)
{
    inner_->connect(std::move(host), std::move(port));
}

void WebsocketSession::sendMessage(const std::shared_ptr<std::vector<char>>& message)
{
    inner_->sendMessage(message);
}

void WebsocketSession::close()
{
    inner_->close();
}

}  // namespace lumo::pellwire
