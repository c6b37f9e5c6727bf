/*
 * Receives notifications as raw text or as already parsed payloads, queues them and has a pool of
 * worker threads parse and route them to subscribers. Start builds a fresh router and work queue
 * and hands each worker its own shared references to both. Stop queues one exit item per worker,
 * drops the manager's references and joins the workers. Changes to started_, router_, workQueue_
 * and workers_ are made under lock_, so receive, subscribe and lifecycle calls may come from any
 * thread. Items received while not started wait in deferredQueue_ until ProcessDeferredQueue moves
 * them, in order, to the work queue.
 */
#include "Notify/NotificationMgr.h"

#include "Notify/Errors.h"
#include "Notify/JsonParserV3.h"

namespace lumo {
namespace notify {

namespace {

const char* const WORKER_PREFIX = "Notification queue worker";
const char* const MGR_PREFIX = "NotificationMgr";

// Each call builds a new log line tagged with the worker prefix; maxLength caps the line, and it
// is raised to 4096 only for the dump of unparsable text.
TLLog workerLog(TLLogLevel level, std::size_t maxLength = 2048)
{
    return TLLog(WORKER_PREFIX, "", level, false, maxLength);
}

// Owns what it uses: a worker let go by a Stop made on it outlives the manager.
void runWorker(std::shared_ptr<NotificationQueue<NotificationMgrItem>> queue, std::shared_ptr<IRouter> router)
{
    // Each worker has its own parser, created on its thread and never shared with other workers.
    JsonParserV3 parser("JsonParser");
    while (true) {
        // Blocks until an item arrives; an empty pointer ends the worker just as an exit item
        // does.
        std::unique_ptr<NotificationMgrItem> item = queue->waitDequeue();
        if (!item) {
            return;
        }
        workerLog(TLLogLevel::debug) << "Dequeued one notification";
        // Exit items are queued behind everything received before Stop, so by the time one is
        // dequeued every earlier item has been handed to some worker.
        if (dynamic_cast<NotificationExit*>(item.get())) {
            workerLog(TLLogLevel::debug) << "Exit";
            return;
        }
        // Parse and route failures thrown below are caught by this loop, so one bad notification
        // is dropped and the worker takes the next item.
        try {
            if (auto* message = dynamic_cast<NotificationMessage*>(item.get())) {
                workerLog(TLLogLevel::debug) << "runWorker" << " '" << message->text
                                             << "', channel: " << bindingTypeName(message->binding);
                std::string messageType;
                // Parse fills messageType from the text; an empty result means the text could not
                // be parsed.
                auto payload = parser.Parse(message->text, messageType);
                if (!payload) {
                    workerLog(TLLogLevel::error, 4096) << "Error parsing message: '" << message->text << "'";
                    // Thrown only to reach the catch below, which logs it as critical after the
                    // error line above.
                    throwTNException("Can not parse message", Error::CannotParse, WORKER_PREFIX);
                }
                workerRoute(router, message->binding, messageType, payload);
            } else if (auto* targeted = dynamic_cast<TargetedNotificationMessage*>(item.get())) {
                workerRoute(router, targeted->binding, targeted->messageType, targeted->payload);
            }
        } catch (const TNException& e) {
            workerLog(TLLogLevel::critical) << "Notification exception while parsing and routing message: "
                                            << e.DisplayText();
        } catch (const std::exception& e) {
            workerLog(TLLogLevel::critical) << "STD exception while parsing and routing message: " << e.what();
        } catch (...) {
            workerLog(TLLogLevel::critical) << "Unknown exception while parsing and routing message";
        }
    }
}

}  // namespace

// A false result from Route becomes a CannotRoute exception, which the calling worker catches and
// logs.
void workerRoute(const std::shared_ptr<IRouter>& router, const BindingType& binding, const std::string& messageType,
                 const std::shared_ptr<ITNPayload>& payload)
{
    workerLog(TLLogLevel::debug) << "workerRoute" << " '" << messageType << "', channel: " << bindingTypeName(binding);
    if (router->Route(binding, messageType, payload)) {
        return;
    }
    throwTNException("Can not route message type: " + messageType + ", channel: " + bindingTypeName(binding),
                     Error::CannotRoute, WORKER_PREFIX);
}

// Only stores the count; no thread, queue or router exists until Start.
NotificationMgr::NotificationMgr(std::size_t workerCount)
    : TLLoggable(MGR_PREFIX), workerCount_(workerCount)
{
}

// Through Stop, the workers finish what is queued before the members go away; if the last owner is
// dropped on a worker, that worker is detached and keeps its own queue and router.
NotificationMgr::~NotificationMgr()
{
    TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug) << "~NotificationMgr" << " - begin";
    Stop();
    TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug) << "~NotificationMgr" << " - end";
}

void NotificationMgr::Start()
{
    std::lock_guard<std::mutex> lock(lock_);
    TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug) << "Starting...";
    // A second Start without a Stop in between throws; after Stop, Start may be called again.
    if (started_) {
        throwTNException("NotificationMgr has already started", Error::WrongLifecycleState, MGR_PREFIX);
    }
    // A new router on every start, so subscriptions made before a Stop do not carry over.
    router_ = std::make_shared<SimpleRouter>();
    workQueue_ = std::make_shared<Queue>();
    for (std::size_t i = 0; i < workerCount_; ++i) {
        // Each thread gets its own copies of the queue and router pointers, so both stay alive
        // after Stop resets the members.
        workers_.emplace_back(runWorker, workQueue_, router_);
    }
    started_ = true;
    TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug) << "Started";
}

void NotificationMgr::Stop()
{
    // This unlocked check returns early when already stopped; the exchange below decides under the
    // lock, so of two concurrent Stops only one goes on.
    if (!started_) {
        return;
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!started_.exchange(false)) {
            return;
        }
        TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug) << "Stopping...";
        // Behind everything queued: the workers deliver it all, then end.
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            workQueue_->enqueue(std::make_unique<NotificationExit>());
        }
        // Moved to a local list so the joins below do not touch workers_, which a new Start may
        // refill once the lock is released.
        workers.swap(workers_);
        // After these resets, received items go to the deferred queue and Subscribe and
        // Unsubscribe throw until the next Start.
        workQueue_.reset();
        router_.reset();
    }
    // Joined without the lock: a subscriber's callback may still subscribe or unsubscribe. A stop
    // made from a subscriber's callback runs on a worker, which cannot wait for itself: it is let
    // go and ends once it has delivered the rest of its queue.
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers) {
        if (worker.get_id() == self) {
            worker.detach();
        } else if (worker.joinable()) {
            worker.join();
        }
    }
    TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug) << "Stopped";
}

void NotificationMgr::Subscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                                const std::weak_ptr<INotificationObserver>& observer)
{
    std::lock_guard<std::mutex> lock(lock_);
    // router_ is set only between Start and Stop, so subscribing outside that span throws
    // CannotSubscribe.
    if (!router_) {
        throwTNException("Can not make a subscription", Error::CannotSubscribe, MGR_PREFIX);
    }
    router_->Subscribe(messageType, bindings, observer);
}

void NotificationMgr::Unsubscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                                  const std::weak_ptr<INotificationObserver>& observer)
{
    std::lock_guard<std::mutex> lock(lock_);
    // Same rule as Subscribe: outside Start and Stop there is no router to remove the subscription
    // from.
    if (!router_) {
        throwTNException("Can not remove subscription", Error::CannotUnsubscribe, MGR_PREFIX);
    }
    router_->Unsubscribe(messageType, bindings, observer);
}

void NotificationMgr::ReceivedNotification(const BindingType& binding, const std::string& text)
{
    TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug)
        << "ReceivedNotification" << " type='" << bindingTypeName(binding) << "'";
    // Only queued here; the text is parsed later on a worker.
    enqueue(std::make_unique<NotificationMessage>(binding, text));
}

void NotificationMgr::ReceivedTargetedNotification(const BindingType& binding, const std::string& messageType,
                                                   const std::shared_ptr<ITNPayload>& payload)
{
    TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug)
        << "ReceivedTargetedNotification" << " type='" << bindingTypeName(binding) << "', messageType='"
        << messageType << "'";
    enqueue(std::make_unique<TargetedNotificationMessage>(binding, messageType, payload));
}

void NotificationMgr::enqueue(std::unique_ptr<NotificationMgrItem> item)
{
    std::lock_guard<std::mutex> lock(lock_);
    // Checking and enqueuing under the same lock as Stop keeps an item from being pushed after
    // Stop has reset workQueue_.
    if (started_) {
        workQueue_->enqueue(std::move(item));
    } else {
        // Held until ProcessDeferredQueue is called; Start does not move these items by itself.
        deferredQueue_.enqueue(std::move(item));
    }
}

void NotificationMgr::ProcessDeferredQueue()
{
    TLLogLineHelper<NotificationMgr>(this, TLLogLevel::debug) << "Processing deferred queue...";
    std::lock_guard<std::mutex> lock(lock_);
    if (!started_) {
        throwTNException("Can not process deferred queue. Notification Mgr is not started",
                         Error::WrongLifecycleState, MGR_PREFIX);
    }
    // Moves items in arrival order until tryDequeue comes back empty; items received meanwhile
    // wait on lock_, so they land behind these.
    while (auto item = deferredQueue_.tryDequeue()) {
        workQueue_->enqueue(std::move(item));
    }
}

}  // namespace notify
}  // namespace lumo
