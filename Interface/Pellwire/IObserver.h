#pragma once

#include <memory>
#include <string>

#include "Pellwire/Error.h"

namespace lumo {
class ITNPayload;
}

namespace lumo::pellwire {

/// What the owners of the Pellwire client hear about the connection.
///
/// The client holds observers weakly; an observer that is gone is skipped. Connection events
/// are delivered on the client's strand, notifications on the websocket session's strand, so
/// an observer must not assume the client's state matches the moment of a notification. No
/// lock of the client is held during a call: an observer may call back into the client.
class IObserver
{
public:
    virtual ~IObserver() = default;

    /// The session is established; also called at once for an observer added while connected.
    virtual void onConnected() = 0;
    /// The owner asked for a disconnect.
    virtual void onClientAskedDisconnect() = 0;
    /// A disconnect has begun ("disconnect in progress" for an observer added meanwhile).
    virtual void onDisconnecting(const std::string& reason) = 0;
    /// The connection is down ("Unknown reason" for an observer added in any other state).
    virtual void onDisconnected(const std::string& reason) = 0;
    virtual void onError(const std::string& text, Error code) = 0;
    /// A fatal error, such as rejected credentials or certificates.
    virtual void onFatalError(const std::string& text, Error code) = 0;
    /// A notification without message type; the payload as text.
    virtual void onMessageReceived(const std::string& payload) = 0;
    /// A notification with a message type; the payload is shared, not copied.
    virtual void onTargetedMessageReceived(const std::string& messageType,
                                           const std::shared_ptr<lumo::ITNPayload>& payload) = 0;
    /// The server reports the token as expired.
    virtual void onTokenExpired() = 0;
    /// The server announces that the token is about to expire.
    virtual void onTokenAboutToExpire() = 0;
};

}  // namespace lumo::pellwire
