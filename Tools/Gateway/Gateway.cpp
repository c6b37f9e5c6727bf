/*
 * A front over a shared `GatewayCore`: the constructor starts the core, and most calls pass
 * straight through to it. `after` and `injectFaults` post their work to the core's io context, so
 * timers are created only on the gateway's thread; each posted task holds the core weakly and does
 * nothing once the core is gone. `notify` builds the frame body once and sends it for each context
 * registered on each open connection. The reply-fault calls all become one core `replyFault`, each
 * with a differently built `ReplyFault`.
 */
#include "Gateway.h"

#include <stdexcept>

#include <boost/asio/post.hpp>

#include "FaultInjector.h"
#include "GatewayCore.h"
#include "ServerFrames.h"

namespace lumo::gateway {

Gateway::Gateway(GatewayOptions options) : core_(std::make_shared<GatewayCore>(options))
{
    core_->start();
}

Gateway::~Gateway()
{
    // Runs even after an explicit `stop`, which the header declares idempotent.
    stop();
}

void Gateway::stop()
{
    core_->stop();
}

unsigned short Gateway::port() const
{
    return core_->port();
}

bool Gateway::tls() const
{
    return core_->tls();
}

std::string Gateway::url() const
{
    // With TLS the host is "localhost", the name the test certificates carry; without TLS it is
    // the loopback address.
    return (tls() ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
}

void Gateway::route(const std::string& pathPrefix, Handler handler)
{
    core_->route(pathPrefix, std::move(handler));
}

std::vector<std::shared_ptr<Connection>> Gateway::connections() const
{
    return core_->connections();
}

std::shared_ptr<Connection> Gateway::waitForConnection(int number, std::chrono::milliseconds timeout) const
{
    return core_->waitForConnection(number, timeout);
}

int Gateway::upgradeRequests() const
{
    return core_->upgradeRequests();
}

void Gateway::after(std::chrono::milliseconds delay, std::function<void()> task)
{
    // Timers are kept on the gateway's thread only.
    boost::asio::post(core_->io(), [core = std::weak_ptr<GatewayCore>(core_), delay, task = std::move(task)]() mutable {
        if (auto alive = core.lock())
            alive->after(delay, std::move(task));
    });
}

std::vector<std::string> Gateway::notify(const std::string& messageType, const std::string& payload, bool typed)
{
    // An empty payload is rejected before anything is sent, typed or not.
    if (payload.empty())
        throw std::invalid_argument("A notification needs a payload");
    std::string body = payload;
    if (!typed)
    {
        // With exceptions off, invalid JSON parses to a discarded value, which fails `is_object`,
        // so malformed text and JSON that is not an object both throw.
        auto envelope = nlohmann::json::parse(payload, nullptr, false);
        if (!envelope.is_object())
            throw std::invalid_argument("An untyped notification's payload must be a JSON object");
        envelope["orv_message_type"] = messageType;
        // The envelope is built once per call, so every connection and context gets the same
        // "orv_message_id"; an existing key of either name is overwritten.
        envelope["orv_message_id"] = frames::newId();
        body = envelope.dump();
    }
    std::vector<std::string> ids;
    // `connections()` returns a copy of the list, and ids come back ordered by connection, then by
    // context.
    for (const auto& connection : connections())
        if (connection->isOpen())
            for (const auto& ctxId : connection->contextsFor(messageType))
                ids.push_back(connection->sendNotification(ctxId, typed ? messageType : "", body));
    return ids;
}

void Gateway::refuseUpgrades(int count, unsigned httpStatus)
{
    core_->refuseUpgrades(count, httpStatus);
}

void Gateway::delayUpgrades(std::chrono::milliseconds delay, int count)
{
    core_->delayUpgrades(delay, count);
}

void Gateway::answerInits(InitAnswer answer, int count)
{
    core_->answerInits(std::move(answer), count);
}

void Gateway::closeNewConnections(unsigned code, const std::string& statusText, int count)
{
    core_->closeNewConnections(code, statusText, count);
}

void Gateway::delayReplies(const std::string& method, std::chrono::milliseconds delay, int count,
                           const std::string& pathPrefix)
{
    core_->replyFault(method, pathPrefix, ReplyFault::late(delay), count);
}

void Gateway::refuseReplies(const std::string& method, unsigned status, const std::string& statusText, int count,
                            const std::string& pathPrefix)
{
    core_->replyFault(method, pathPrefix, ReplyFault::refused(status, statusText), count);
}

void Gateway::dropReplies(const std::string& method, int count, const std::string& pathPrefix)
{
    core_->replyFault(method, pathPrefix, ReplyFault::dropped(), count);
}

void Gateway::holdReplies(const std::string& method, int count, const std::string& pathPrefix)
{
    // Only `held` is set on an otherwise default fault, so these replies wait for `releaseReplies`
    // rather than for a delay.
    ReplyFault fault;
    fault.held = true;
    core_->replyFault(method, pathPrefix, fault, count);
}

void Gateway::releaseReplies()
{
    core_->releaseHeldReplies();
}

std::size_t Gateway::heldReplies() const
{
    return core_->heldReplies();
}

void Gateway::timeOutReplies(int count, const std::string& pathPrefix)
{
    // Only "message" frames carry upstream requests, so the time-out is always registered for that
    // method.
    core_->replyFault("message", pathPrefix, ReplyFault::gaveUp(), count);
}

void Gateway::clearFaults()
{
    core_->clearFaults();
}

void Gateway::acceptUpgrades()
{
    core_->acceptUpgrades();
}

void Gateway::holdNotifications()
{
    core_->holdNotifications(true);
}

void Gateway::releaseNotifications()
{
    core_->holdNotifications(false);
    // The core stops holding first, and only then does each connection send what it kept.
    for (const auto& connection : connections())
        connection->releaseHeldNotifications();
}

void Gateway::injectFaults(std::shared_ptr<FaultInjector> injector)
{
    // Set before the null check, so an empty pointer removes the current injector; the old
    // injector's next `tick` sees a different injector on the core and stops.
    core_->setFaultInjector(injector);
    if (!injector)
        return;
    // The injector's timer is kept with the others, on the gateway's thread only.
    boost::asio::post(core_->io(), [core = std::weak_ptr<GatewayCore>(core_), injector = std::move(injector)] {
        if (auto alive = core.lock())
            injector->start(alive);
    });
}

}  // namespace lumo::gateway
