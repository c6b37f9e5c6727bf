#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FrameRecord.h"

namespace lumo::gateway {

class GatewayCore;
struct ReplyFault;
class SessionBase;

/// The server side of one client's websocket connection.
///
/// Every call may be made from any thread: sends and faults are posted to the gateway's own
/// thread, where all socket work happens; the record and the session's state are read under the
/// connection's mutex. Sends after the connection has ended do nothing. Each send returns the id
/// of the frame it sends, so a test can find the client's reply to it in the record.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection(std::weak_ptr<GatewayCore> core, std::weak_ptr<SessionBase> session, int number,
               std::string upgradeHost, std::string upgradeTarget);

    /// A number unique within the gateway, counted from 1 in order of accepted upgrades.
    int number() const { return number_; }

    /// Sends a ping.
    std::string sendPing();
    /// Waits until the `number`th ping (counted from 1, the gateway's own and those of `sendPing`)
    /// has been written to the client and returns its id; nothing when `timeout` passes first.
    std::optional<std::string> waitForPing(int number, std::chrono::milliseconds timeout) const;
    /// Sends a notification frame for the context `ctxId` (an empty message type is allowed).
    std::string sendNotification(const std::string& ctxId, const std::string& messageType,
                                 const std::string& payload, const std::string& payloadType = "application/json");
    /// Sends a client update of the given type, e.g. "token_about_to_expire".
    std::string sendClientUpdate(const std::string& type);
    /// Sends a close frame with the status; the websocket is closed once the client replies.
    std::string sendClose(unsigned code, const std::string& statusText, const std::string& payload = "");
    /// Sends the bytes as one websocket message, as they are (for malformed frames).
    void sendRaw(std::string bytes);
    /// Closes the TCP connection without a websocket or TLS close: at once, or once the frames
    /// already queued (such as the reply being sent) are written.
    void dropTcp(bool afterQueuedWrites = false);
    /// Closes the websocket with a normal close frame.
    void closeWebsocket();
    /// While silent, the gateway writes nothing to this connection (replies included) but goes
    /// on reading and recording.
    void setSilent(bool silent);
    /// Sends the notifications held back, in order, unless they are still held, by this
    /// connection's hold or the gateway's (`Gateway::holdNotifications`).
    void releaseHeldNotifications();
    /// Holds every notification to this connection back, in order, until `releaseNotifications`
    /// sends them (as a link that delivers late). A release is ordered after every notification
    /// sent to this connection before it was called.
    void holdNotifications();
    void releaseNotifications();
    /// Holds each notification to this connection that finds none held back for at least `delay`,
    /// those after it behind it, in order (as a link that delivers late, never early); 0 ends it.
    /// Joins the random faults' delay: the longer of the two holds.
    void delayNotifications(std::chrono::milliseconds delay);

    /// Every frame the client sent, in order.
    std::vector<FrameRecord> frames() const;
    /// Waits until a frame that satisfies `match` has been recorded (it may already be) and
    /// returns the first such frame; nothing when `timeout` passes first.
    std::optional<FrameRecord> waitForFrame(const std::function<bool(const FrameRecord&)>& match,
                                            std::chrono::milliseconds timeout) const;
    /// Waits for the first frame of that method (compared without regard to letter case).
    std::optional<FrameRecord> waitForMethod(const std::string& method, std::chrono::milliseconds timeout) const;
    /// Waits for the client's reply to the frame of that id.
    std::optional<FrameRecord> waitForReplyTo(const std::string& id, std::chrono::milliseconds timeout) const;
    /// Waits until the connection has ended; true when it has.
    bool waitClosed(std::chrono::milliseconds timeout) const;

    bool isOpen() const;
    /// The notification contexts the client put, by id, with their message types.
    std::map<std::string, std::vector<std::string>> contexts() const;
    /// The access token of the latest init or update; empty before init.
    std::string token() const;
    /// Whether the session's init presented a continuation token this gateway had issued.
    bool resumed() const;
    /// The continuation token this gateway handed to the session; empty before init.
    std::string continuationToken() const;
    /// The Host header and target of the upgrade request.
    const std::string& upgradeHost() const { return upgradeHost_; }
    const std::string& upgradeTarget() const { return upgradeTarget_; }

    /// Ids of the contexts that registered `messageType`.
    std::vector<std::string> contextsFor(const std::string& messageType) const;

    // Session steps; called on the gateway's thread by the socket's session.
    void received(const std::vector<char>& bytes);
    void ended();
    /// Pings the connection whenever the gateway has written nothing to it for `interval`, until
    /// it ends; nothing for an interval of zero or less. The session calls it once it is attached
    /// (its writes reach the socket), and the first interval is counted from then.
    void pingWhenQuiet(std::chrono::milliseconds interval);

private:
    /// Runs `task` on the gateway's thread; dropped once the gateway has stopped.
    void post(std::function<void(Connection&)> task);
    /// Writes a server frame unless silent. Gateway's thread only.
    void send(std::shared_ptr<const std::vector<char>> frame);
    /// Writes a ping of that id unless silent, and counts it. Gateway's thread only.
    void ping(const std::string& id);
    /// Sends a notification frame, or holds it back behind those held already.
    void deliverNotification(std::shared_ptr<const std::vector<char>> frame);
    /// Sends every notification held back, in order, unless the gateway holds them all.
    void sendHeldNotifications();
    /// Whether this connection's hold or the gateway's keeps notifications back.
    bool notificationsHeld(const GatewayCore& core) const;
    /// Sends `frame`, the reply to `request`, as `fault` says: at once when there is none and the
    /// fault injector draws none either.
    void deliver(const FrameRecord& request, std::shared_ptr<const std::vector<char>> frame,
                 const std::optional<ReplyFault>& fault, const std::string& path = "");
    /// Sends the reply to `request` unless a fault drops or delays it.
    void reply(const FrameRecord& request, std::shared_ptr<const std::vector<char>> frame,
               const std::string& path = "");
    void handleFrame(const FrameRecord& record);
    void handleInit(const FrameRecord& record);
    void handleUpdate(const FrameRecord& record);
    void handlePutContext(const FrameRecord& record);
    void handleDeleteContext(const FrameRecord& record);
    void handleUpstream(const FrameRecord& record);
    void handleClientReply(const FrameRecord& record);

    std::weak_ptr<GatewayCore> core_;
    std::weak_ptr<SessionBase> session_;
    const int number_;
    const std::string upgradeHost_;
    const std::string upgradeTarget_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<FrameRecord> frames_;
    std::map<std::string, std::vector<std::string>> contexts_;
    std::string token_;
    std::string continuationToken_;
    bool resumed_ = false;
    bool ended_ = false;
    bool silent_ = false;
    std::set<std::string> closesSent_;  // ids of our close frames awaiting the client's reply
    // Gateway's thread only: notifications held back by a fault, in the order they are to go out.
    std::vector<std::shared_ptr<const std::vector<char>>> heldNotifications_;
    bool notificationsHeld_ = false;  // by `holdNotifications`; gateway's thread only
    std::chrono::steady_clock::time_point lastSent_ = std::chrono::steady_clock::now();  // gateway's thread only
    bool quietClockStarted_ = false;  // by the first `pingWhenQuiet`; gateway's thread only
    std::vector<std::string> pingsSent_;  // ids, in order
    std::chrono::milliseconds notificationDelay_{0};  // by `delayNotifications`; gateway's thread only
};

}  // namespace lumo::gateway
