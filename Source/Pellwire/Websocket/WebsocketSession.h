#pragma once

#include "Pellwire/Websocket/IWebsocketSession.h"

#include <memory>

namespace lumo::pellwire {

/// The transport's handle on its current session, plain or TLS.
///
/// Forwards every call to the inner session. Letting go of the last handle closes the session,
/// while the inner session itself lives on until its pending operations have finished.
class WebsocketSession : public IWebsocketSession
{
public:
    explicit WebsocketSession(std::shared_ptr<IWebsocketSession> inner);
    ~WebsocketSession() override;

    void connect(std::string host, std::string port) override;
    void sendMessage(const std::shared_ptr<std::vector<char>>& message) override;
    void close() override;

private:
    std::shared_ptr<IWebsocketSession> inner_;
};

}  // namespace lumo::pellwire
