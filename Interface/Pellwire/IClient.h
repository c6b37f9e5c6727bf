#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "HttpTransport/ITNHttpTransport.h"
#include "Pellwire/INotificationCtxObserver.h"
#include "Pellwire/IObserver.h"

namespace lumo::pellwire {

/// The Pellwire client as the notification layer holds it (weakly): a carrier of HTTP-style
/// requests over the realtime connection.
class IPellwire : public lumo::ITNHttpTransport
{
};

/// The realtime connection: one websocket to the gateway speaking Pellwire, with session start,
/// reconnection with back-off, token updates, notification contexts and HTTP-style requests.
///
/// Threads: every operation may be called from any thread. All but `sendRequestImpl`, `stop` and
/// `reconnect` only queue the work on the client's own strand and return at once; their outcome
/// reaches the observers. After `stop` every queued operation is refused silently.
class IClient : public IPellwire
{
public:
    virtual void addObserver(const std::weak_ptr<IObserver>& observer) = 0;
    virtual void removeObserver(const std::weak_ptr<IObserver>& observer) = 0;

    /// Registers the connection for the message types; answers the new context id (32 lower-case
    /// hex digits) at once. The context is put on the gateway whenever the session is up.
    virtual std::string addNotificationCtx(const std::vector<std::string>& messageTypes,
                                           const std::string& productId,
                                           std::chrono::seconds ttl,
                                           const std::string& protocolVersion,
                                           const std::weak_ptr<INotificationCtxObserver>& observer) = 0;
    virtual void updateNotificationCtx(const std::string& id,
                                       const std::vector<std::string>& messageTypes,
                                       std::chrono::seconds ttl,
                                       const std::string& protocolVersion,
                                       const std::weak_ptr<INotificationCtxObserver>& observer) = 0;
    virtual void deleteNotificationCtx(const std::string& id,
                                       const std::weak_ptr<INotificationCtxObserver>& observer) = 0;

    virtual void connect() = 0;
    /// Takes the connection down and keeps it down until `connect` or a token update: a token
    /// update not sent yet fails at once (its token serves the next connection), and nothing asked
    /// before brings the connection up again.
    virtual void disconnect() = 0;
    /// Hands the gateway a new access token; the future completes with {0, ""} on success,
    /// {1, text} on failure and {2, "Cancelled by user"} when cancelled. A token that is not valid
    /// UTF-8 cannot be sent: it fails at once and the client keeps the token it has. After a
    /// fatal error (the server's close with 401, 406, 410 or 417, a refused session start) the
    /// client stays disconnected, and only a token update or `connect` starts a connection again;
    /// an update whose token the session start refuses fails and is not tried again, and so does
    /// every update waiting for a session that the server closes with 406 or 417. A newer
    /// update replaces one not sent yet: a replaced token is never presented, and its update is
    /// answered as the newer one is.
    virtual lumo::future<lumo::TOperationResult<void, lumo::TSharedError>, std::exception_ptr>
    updateToken(const std::string& token) = 0;
    /// One-time teardown on the caller's thread: fails pending requests and contexts with
    /// `Error::STOPPED`, forgets the observers and stops the transport. A second call only logs.
    virtual void stop() = 0;
    /// Fires a pending reconnect attempt at once instead of waiting out its back-off; with none
    /// pending (connected, or stopped by a fatal error) it does nothing.
    virtual void reconnect() = 0;
};

}  // namespace lumo::pellwire
