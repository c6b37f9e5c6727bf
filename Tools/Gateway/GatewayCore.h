#pragma once

// The gateway's shared state: the event loop and its thread, the listener, the connections,
// the routes and the faults. Private to the gateway; tests use Gateway and Connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "Gateway.h"
#include "Session.h"

namespace lumo::gateway {

class FaultInjector;

/// What happens to one reply held back by a fault.
struct ReplyFault
{
    bool drop = false;
    std::chrono::milliseconds delay{0};
    /// The gateway gave up waiting for the service, which acted all the same: a "504 Gateway
    /// Timeout" goes out in place of the reply.
    bool timedOut = false;
    /// Kept until `Gateway::releaseReplies` sends it.
    bool held = false;
    /// Not zero: the request is refused with this status (and `statusText`) in place of its
    /// reply; a refused context put is not taken.
    unsigned status = 0;
    std::string statusText;

    static ReplyFault dropped() { return make(true, {}, false); }
    static ReplyFault late(std::chrono::milliseconds delay) { return make(false, delay, false); }
    static ReplyFault gaveUp() { return make(false, {}, true); }
    static ReplyFault refused(unsigned status, std::string statusText)
    {
        auto fault = make(false, {}, false);
        fault.status = status;
        fault.statusText = std::move(statusText);
        return fault;
    }

private:
    static ReplyFault make(bool drop, std::chrono::milliseconds delay, bool timedOut)
    {
        ReplyFault fault;
        fault.drop = drop;
        fault.delay = delay;
        fault.timedOut = timedOut;
        return fault;
    }
};

class GatewayCore : public std::enable_shared_from_this<GatewayCore>
{
public:
    explicit GatewayCore(const GatewayOptions& options);

    void start();
    void stop();

    boost::asio::io_context& io() { return io_; }
    /// Runs `task` on the gateway's thread after `delay`, unless the gateway stops first.
    void after(std::chrono::milliseconds delay, std::function<void()> task);
    unsigned short port() const { return port_; }
    bool tls() const { return ssl_ != nullptr; }

    // Routes.
    void route(const std::string& pathPrefix, Handler handler);
    Handler handlerFor(const std::string& path) const;

    // Connections.
    std::vector<std::shared_ptr<Connection>> connections() const;
    std::shared_ptr<Connection> waitForConnection(int number, std::chrono::milliseconds timeout) const;
    int upgradeRequests() const { return upgradeRequests_; }

    // Continuation tokens issued by this gateway, remembered across connections.
    std::string issueContinuationToken();
    bool issuedContinuationToken(const std::string& token) const;

    // Faults; each take* call consumes one use of the first matching fault.
    void refuseUpgrades(int count, unsigned httpStatus);
    void delayUpgrades(std::chrono::milliseconds delay, int count);
    void answerInits(InitAnswer answer, int count);
    void closeNewConnections(unsigned code, const std::string& statusText, int count);
    void replyFault(const std::string& method, const std::string& pathPrefix, ReplyFault fault, int count);
    void clearFaults();
    void acceptUpgrades();
    /// Keeps `send` (a held reply) until `releaseHeldReplies`, which runs every kept one on the
    /// gateway's thread, in order.
    void holdReply(std::function<void()> send);
    void releaseHeldReplies();
    std::size_t heldReplies() const;

    std::optional<unsigned> takeUpgradeRefusal();
    std::optional<std::chrono::milliseconds> takeUpgradeDelay();
    std::optional<InitAnswer> takeInitAnswer();
    /// The status of the close that a connection just accepted gets at once, if any.
    std::optional<std::pair<unsigned, std::string>> takeNewConnectionClose();
    std::optional<ReplyFault> takeReplyFault(const std::string& method, const std::string& path);

    // Random faults, on top of the counted ones above.
    void setFaultInjector(std::shared_ptr<FaultInjector> injector);
    std::shared_ptr<FaultInjector> faultInjector() const;
    /// Whether every notification is held back (`Gateway::holdNotifications`).
    void holdNotifications(bool hold) { notificationsHeld_ = hold; }
    bool notificationsHeld() const { return notificationsHeld_; }

private:
    template <typename Stream> friend class Session;

    void accept();
    void closeAll();
    void upgradeRequested() { ++upgradeRequests_; }
    /// Makes the Connection of a session whose upgrade was accepted and lists it; the session
    /// attaches it and then starts its pings.
    std::shared_ptr<Connection> addConnection(const std::weak_ptr<SessionBase>& session, const std::string& host,
                                              const std::string& target);

    struct Counted
    {
        int remaining;  // negative: unlimited
    };
    template <typename T> static std::optional<T> take(std::deque<std::pair<T, Counted>>& faults);

    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ssl::context> ssl_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> upgradeRequests_{0};
    std::atomic<bool> notificationsHeld_{false};
    const std::chrono::milliseconds pingInterval_;

    mutable std::mutex mutex_;
    mutable std::condition_variable connectionAdded_;
    std::vector<std::shared_ptr<Connection>> connections_;
    // Gateway's thread only: every live socket session (upgraded or not) and pending delay.
    std::vector<std::weak_ptr<SessionBase>> sessions_;
    std::set<std::shared_ptr<boost::asio::steady_timer>> timers_;
    std::map<std::string, Handler> routes_;
    std::set<std::string> continuationTokens_;

    std::deque<std::pair<unsigned, Counted>> upgradeRefusals_;
    std::deque<std::pair<std::chrono::milliseconds, Counted>> upgradeDelays_;
    std::deque<std::pair<InitAnswer, Counted>> initAnswers_;
    std::deque<std::pair<std::pair<unsigned, std::string>, Counted>> newConnectionCloses_;
    struct ReplyMatch
    {
        std::string method;
        std::string pathPrefix;
        ReplyFault fault;
    };
    std::deque<std::pair<ReplyMatch, Counted>> replyFaults_;
    std::vector<std::function<void()>> heldReplies_;
    std::shared_ptr<FaultInjector> injector_;
};

}  // namespace lumo::gateway
