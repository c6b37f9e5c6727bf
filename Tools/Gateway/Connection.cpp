/*
 * Runs one client websocket connection of the gateway. Frames arrive through `received`, go to a
 * handler by method, and are then recorded in `frames_` for threads that wait on them. Test
 * threads drive the connection through the public calls, which post tasks to the core's io
 * context. Recorded frames, sent pings, contexts, tokens and the ended flag sit behind `mutex_`.
 * Recording a frame or ping and ending the connection notify `changed_`, so the waits wake.
 * Replies pass through `reply` and `deliver`, where scripted or injected faults can drop, hold,
 * delay or rewrite them, and notifications can be held or delayed before `send`.
 */
#include "Connection.h"

#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include "ClientFrame.h"
#include "FaultInjector.h"
#include "GatewayCore.h"
#include "ServerFrames.h"
#include "Session.h"

namespace lumo::gateway {

namespace {

// Reissue reason indexes of the reply's "continuation_token_status".
constexpr int REASON_MISSING = 0;
constexpr int REASON_WRONG_SIGNATURE = 6;
constexpr int REASON_UNKNOWN = 7;

std::string headerString(const nlohmann::json& header, const char* key)
{
    auto it = header.find(key);
    // A missing or non-string header member gives an empty string.
    return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Connection::Connection(std::weak_ptr<GatewayCore> core, std::weak_ptr<SessionBase> session, int number,
                       std::string upgradeHost, std::string upgradeTarget)
    : core_(std::move(core)),
      session_(std::move(session)),
      number_(number),
      upgradeHost_(std::move(upgradeHost)),
      upgradeTarget_(std::move(upgradeTarget))
{
}

// ---- calls from any thread ----

void Connection::post(std::function<void(Connection&)> task)
{
    // When the core is gone the task is dropped. The task holds a shared_ptr to this connection,
    // so the connection lives until the task has run.
    if (auto core = core_.lock())
        boost::asio::post(core->io(), [self = shared_from_this(), task = std::move(task)] { task(*self); });
}

std::string Connection::sendPing()
{
    // The id is returned at once; the ping itself is sent later on the gateway's thread.
    auto id = frames::newId();
    post([id](Connection& c) { c.ping(id); });
    return id;
}

std::optional<std::string> Connection::waitForPing(int number, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto sent = [&] { return pingsSent_.size() >= static_cast<std::size_t>(number); };
    // `number` counts from 1: waitForPing(2) waits for a second recorded ping and returns its id.
    // A number below 1 or a timeout gives nullopt.
    if (number < 1 || !changed_.wait_for(lock, timeout, sent))
        return std::nullopt;
    return pingsSent_[static_cast<std::size_t>(number) - 1];
}

std::string Connection::sendNotification(const std::string& ctxId, const std::string& messageType,
                                         const std::string& payload, const std::string& payloadType)
{
    auto id = frames::newId();
    // The frame is built on the caller's thread; delivery goes through the hold and delay logic of
    // `deliverNotification`.
    post([frame = frames::notification(id, messageType, ctxId, payload, payloadType)](Connection& c) {
        c.deliverNotification(frame);
    });
    return id;
}

std::string Connection::sendClientUpdate(const std::string& type)
{
    auto id = frames::newId();
    post([frame = frames::clientUpdate(id, type)](Connection& c) { c.send(frame); });
    return id;
}

std::string Connection::sendClose(unsigned code, const std::string& statusText, const std::string& payload)
{
    auto id = frames::newId();
    post([id, frame = frames::close(id, code, statusText, payload)](Connection& c) {
        {
            std::lock_guard<std::mutex> lock(c.mutex_);
            // The id is recorded before sending so that the client's reply to this close is
            // recognized in `handleClientReply`.
            c.closesSent_.insert(id);
        }
        c.send(frame);
    });
    return id;
}

void Connection::sendRaw(std::string bytes)
{
    // The bytes are copied into a shared frame and written exactly as given.
    auto frame = std::make_shared<const std::vector<char>>(bytes.begin(), bytes.end());
    post([frame](Connection& c) { c.send(frame); });
}

void Connection::dropTcp(bool afterQueuedWrites)
{
    post([afterQueuedWrites](Connection& c) {
        // With `afterQueuedWrites`, the socket closes once pending writes have gone out; otherwise
        // it closes at once.
        if (auto session = c.session_.lock())
            afterQueuedWrites ? session->closeSocketAfterWrites() : session->closeSocket();
    });
}

void Connection::closeWebsocket()
{
    post([](Connection& c) {
        if (auto session = c.session_.lock())
            session->closeWebsocket(false);
    });
}

void Connection::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

std::vector<FrameRecord> Connection::frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::optional<FrameRecord> Connection::waitForFrame(const std::function<bool(const FrameRecord&)>& match,
                                                    std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<FrameRecord> found;
    // Each wake searches every recorded frame, so a frame recorded before the wait began is found
    // at once; the earliest match wins.
    changed_.wait_for(lock, timeout, [&] {
        auto it = std::find_if(frames_.begin(), frames_.end(), match);
        if (it != frames_.end())
            found = *it;
        return found.has_value();
    });
    return found;
}

std::optional<FrameRecord> Connection::waitForMethod(const std::string& method, std::chrono::milliseconds timeout) const
{
    // Methods compare case-insensitively.
    return waitForFrame([&](const FrameRecord& f) { return boost::iequals(f.method, method); }, timeout);
}

std::optional<FrameRecord> Connection::waitForReplyTo(const std::string& id, std::chrono::milliseconds timeout) const
{
    // Only frames of method "reply" with that id match.
    return waitForFrame([&](const FrameRecord& f) { return f.id == id && boost::iequals(f.method, "reply"); },
                        timeout);
}

bool Connection::waitClosed(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

bool Connection::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !ended_;
}

std::map<std::string, std::vector<std::string>> Connection::contexts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_;
}

std::vector<std::string> Connection::contextsFor(const std::string& messageType) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, types] : contexts_)
        if (std::find(types.begin(), types.end(), messageType) != types.end())
            ids.push_back(id);
    return ids;
}

std::string Connection::token() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
}

bool Connection::resumed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resumed_;
}

std::string Connection::continuationToken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return continuationToken_;
}

// ---- the gateway's thread ----

void Connection::received(const std::vector<char>& bytes)
{
    FrameRecord record = decodeClientFrame(bytes);
    record.receivedAt = std::chrono::steady_clock::now();
    // Handled before it is recorded, so that whoever waits for the frame sees its effects.
    try
    {
        handleFrame(record);
    }
    catch (const std::exception& e)
    {
        // A reply the gateway cannot build (say, a handler's header that is not UTF-8) must not
        // take the gateway's thread down with it.
        record.error = std::string("The gateway could not answer: ") + e.what();
        // Only a frame with an id can be answered; the error stays in the record either way.
        if (!record.id.empty())
            send(frames::statusReply(record.id, 500, "Internal Server Error"));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(std::move(record));
    }
    // Notifies after the lock is released, so woken waiters can take it straight away.
    changed_.notify_all();
}

void Connection::ended()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

void Connection::send(std::shared_ptr<const std::vector<char>> frame)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A silent or ended connection drops every outgoing frame, replies included.
        if (silent_ || ended_)
            return;
    }
    // Marks the last write for `pingWhenQuiet`.
    lastSent_ = std::chrono::steady_clock::now();
    if (auto session = session_.lock())
        session->write(std::move(frame));
}

void Connection::ping(const std::string& id)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent_ || ended_)
            return;
        // The id is recorded before the frame is sent, so `waitForPing` can return as soon as it
        // is on its way; a silent connection records nothing.
        pingsSent_.push_back(id);
    }
    changed_.notify_all();
    send(frames::ping(id));
}

void Connection::pingWhenQuiet(std::chrono::milliseconds interval)
{
    const auto core = core_.lock();
    if (!core || interval.count() <= 0 || !isOpen())
        return;
    if (!quietClockStarted_)
    {
        // The first call comes once the session is attached: nothing was written before it.
        quietClockStarted_ = true;
        lastSent_ = std::chrono::steady_clock::now();
    }
    const auto quiet = std::chrono::steady_clock::now() - lastSent_;
    // With an interval of 1000 ms and the last write 300 ms ago, `wait` is 700 ms. If nothing is
    // written meanwhile, the next call finds the full interval quiet and pings.
    auto wait = interval - std::chrono::duration_cast<std::chrono::milliseconds>(quiet);
    if (wait.count() <= 0)
    {
        // A silent connection gets none, and is looked at again an interval later.
        ping(frames::newId());
        wait = interval;
    }
    // Reschedules itself; the chain ends once the core is gone or the connection has ended.
    core->after(wait, [self = shared_from_this(), interval] { self->pingWhenQuiet(interval); });
}

void Connection::holdNotifications()
{
    // Posted so that the flag is only changed on the gateway's thread, where `deliverNotification`
    // reads it.
    post([](Connection& c) { c.notificationsHeld_ = true; });
}

void Connection::releaseNotifications()
{
    post([](Connection& c) {
        c.notificationsHeld_ = false;
        c.sendHeldNotifications();
    });
}

void Connection::delayNotifications(std::chrono::milliseconds delay)
{
    post([delay](Connection& c) { c.notificationDelay_ = delay; });
}

bool Connection::notificationsHeld(const GatewayCore& core) const
{
    // Notifications wait while either this connection or the whole core holds them.
    return notificationsHeld_ || core.notificationsHeld();
}

void Connection::deliverNotification(std::shared_ptr<const std::vector<char>> frame)
{
    auto core = core_.lock();
    if (!core)
        return;
    // Only the first notification of a new batch schedules the delayed flush; later ones queue
    // behind it, so order is kept. With nothing held and no delay, the frame goes out at once.
    if (heldNotifications_.empty() && !notificationsHeld(*core))
    {
        const auto injector = core->faultInjector();
        // The larger of the injector's delay and this connection's own delay applies.
        const auto delay =
            std::max(injector ? injector->notificationDelay() : std::chrono::milliseconds(0), notificationDelay_);
        if (delay.count() == 0)
            return send(std::move(frame));
        core->after(delay, [self = shared_from_this()] { self->sendHeldNotifications(); });
    }
    heldNotifications_.push_back(std::move(frame));
}

void Connection::sendHeldNotifications()
{
    const auto core = core_.lock();
    // While still held, the queue stays as it is until a release.
    if (!core || notificationsHeld(*core))
        return;
    // Clears after the move so the member is certainly an empty vector.
    auto held = std::move(heldNotifications_);
    heldNotifications_.clear();
    for (auto& notification : held)
        send(std::move(notification));
}

void Connection::releaseHeldNotifications()
{
    post([](Connection& c) { c.sendHeldNotifications(); });
}

void Connection::reply(const FrameRecord& request, std::shared_ptr<const std::vector<char>> frame,
                       const std::string& path)
{
    auto core = core_.lock();
    if (!core)
        return;
    // Takes the scripted fault for this method and path, if any; taking it uses it up.
    deliver(request, std::move(frame), core->takeReplyFault(request.method, path), path);
}

void Connection::deliver(const FrameRecord& request, std::shared_ptr<const std::vector<char>> frame,
                         const std::optional<ReplyFault>& scripted, const std::string& path)
{
    auto core = core_.lock();
    if (!core)
        return;
    auto fault = scripted;
    // The injector is consulted only when nothing was scripted: upstream requests by path, and
    // context puts through their own fault.
    if (!fault)
        if (const auto injector = core->faultInjector())
        {
            if (request.request)
                fault = injector->replyFault(path);
            else if (boost::iequals(request.method, "put_notification_ctx"))
                fault = injector->contextReplyFault();
        }
    if (!fault)
        return send(std::move(frame));
    if (fault->drop)
        return;
    // A held reply waits until the core releases it.
    if (fault->held)
        return core->holdReply([self = shared_from_this(), frame = std::move(frame)] { self->send(frame); });
    // A time-out rewrite comes first; when a status is also set, the status reply replaces it.
    if (fault->timedOut)
        frame = frames::upstreamReply(
            request.id, UpstreamResponse::error(504, "Gateway Timeout", 20504, "The service did not answer in time"));
    if (fault->status != 0)
        frame = frames::statusReply(request.id, fault->status, fault->statusText);
    // Any fault that neither drops nor holds sends the frame after its delay.
    core->after(fault->delay, [self = shared_from_this(), frame = std::move(frame)] { self->send(frame); });
}

void Connection::handleFrame(const FrameRecord& record)
{
    // A malformed frame that has an id but is a reply gets no answer.
    if (!record.ok())
    {
        // An answerable frame gets an error reply; one without an id can only be closed on.
        if (!record.id.empty() && !boost::iequals(record.method, "reply"))
            send(frames::statusReply(record.id, 400, "Bad request", 0, record.error));
        else if (record.id.empty())
            if (auto session = session_.lock())
                session->closeWebsocket(true);
        return;
    }
    const auto& m = record.method;
    if (boost::iequals(m, "init"))
        handleInit(record);
    else if (boost::iequals(m, "update"))
        handleUpdate(record);
    else if (boost::iequals(m, "close"))
        reply(record, frames::statusReply(record.id, 200, "ok"));
    else if (boost::iequals(m, "put_notification_ctx"))
        handlePutContext(record);
    else if (boost::iequals(m, "delete_notification_ctx"))
        handleDeleteContext(record);
    else if (boost::iequals(m, "message"))
        handleUpstream(record);
    else if (boost::iequals(m, "reply"))
        handleClientReply(record);
    else
        send(frames::statusReply(record.id, 501, "Not implemented yet"));
}

void Connection::handleInit(const FrameRecord& record)
{
    auto core = core_.lock();
    if (!core)
        return;
    // A scripted init answer replaces the normal session reply; its close variant sends a close
    // frame instead of any reply.
    if (auto answer = core->takeInitAnswer())
    {
        if (answer->close)
        {
            sendClose(answer->code, answer->statusText, answer->payload);
            return;
        }
        return reply(record, frames::statusReply(record.id, answer->code, answer->statusText, answer->errorCode,
                                                 answer->payload, "application/json"));
    }

    const std::string presented = headerString(record.header, "continuation_token");
    // The connection resumes only with a continuation token this core issued; every other case
    // gets a fresh token.
    const bool resumed = !presented.empty() && core->issuedContinuationToken(presented);
    const std::string continuationToken = resumed ? presented : core->issueContinuationToken();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token_ = headerString(record.header, "token");
        continuationToken_ = continuationToken;
        resumed_ = resumed;
    }
    // The three replies: resumed, no token presented, or a token the gateway does not know.
    if (resumed)
        reply(record, frames::sessionReply(record.id, continuationToken, false, REASON_UNKNOWN, ""));
    else if (presented.empty())
        reply(record, frames::sessionReply(record.id, continuationToken, true, REASON_MISSING,
                                           "No continuation token was presented"));
    else
        reply(record, frames::sessionReply(record.id, continuationToken, true, REASON_WRONG_SIGNATURE,
                                           "The continuation token was not issued by this gateway"));
}

void Connection::handleUpdate(const FrameRecord& record)
{
    std::string continuationToken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An update refreshes the access token but keeps the continuation token given at init.
        token_ = headerString(record.header, "token");
        continuationToken = continuationToken_;
    }
    reply(record, frames::sessionReply(record.id, continuationToken, false, REASON_UNKNOWN, ""));
}

void Connection::handlePutContext(const FrameRecord& record)
{
    const std::string ctxId = headerString(record.header, "notification_ctx_id");
    auto description = nlohmann::json::parse(record.payload, nullptr, false);
    std::vector<std::string> types;
    // A single non-string entry in "message_types" rejects the whole context.
    bool valid = description.is_object() && description.contains("message_types") &&
                 description["message_types"].is_array();
    if (valid)
        for (const auto& type : description["message_types"])
        {
            if (!type.is_string())
            {
                valid = false;
                break;
            }
            types.push_back(type.get<std::string>());
        }
    if (!valid)
        return reply(record, frames::statusReply(record.id, 400, "Bad request", 0,
                                                 "The context needs a \"message_types\" array of strings"));
    auto core = core_.lock();
    if (!core)
        return;
    // A refusal leaves the connection without the context; a lost or late answer does not.
    const auto fault = core->takeReplyFault(record.method, "");
    if (!fault || fault->status == 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Putting a context id again replaces its message types.
        contexts_[ctxId] = std::move(types);
    }
    // Calls `deliver` with the fault already taken, so `reply` does not take a second one.
    deliver(record, frames::statusReply(record.id, 200, "ok"), fault);
}

void Connection::handleDeleteContext(const FrameRecord& record)
{
    const std::string ctxId = headerString(record.header, "notification_ctx_id");
    bool known;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        known = contexts_.erase(ctxId) > 0;
    }
    // Deleting an unknown context id answers 404.
    reply(record, known ? frames::statusReply(record.id, 200, "ok") : frames::statusReply(record.id, 404, "Not found"));
}

void Connection::handleUpstream(const FrameRecord& record)
{
    const auto& request = *record.request;
    UpstreamResponse response;
    auto core = core_.lock();
    Handler handler = core ? core->handlerFor(request.path) : Handler();
    const auto injector = core ? core->faultInjector() : nullptr;
    // An injected answer comes before any handler; a path without a handler answers 404, and a
    // handler's exception becomes a 500 reply.
    if (auto busy = injector ? injector->answerInstead(request) : std::nullopt)
        response = std::move(*busy);
    else if (!handler)
        response = UpstreamResponse::error(404, "Not Found", 20404, "No service at " + request.path);
    else
        try
        {
            response = handler(request, *this);
        }
        catch (const std::exception& e)
        {
            response = UpstreamResponse::error(500, "Internal Server Error", 20500, e.what());
        }
    reply(record, frames::upstreamReply(record.id, response), request.path);
}

void Connection::handleClientReply(const FrameRecord& record)
{
    bool answersOurClose;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erasing the id means a reply ends the close only once.
        answersOurClose = closesSent_.erase(record.id) > 0;
    }
    if (answersOurClose)
        if (auto session = session_.lock())
            session->closeWebsocket(false);
}

}  // namespace lumo::gateway
