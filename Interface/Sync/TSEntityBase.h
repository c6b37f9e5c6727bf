#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Common/ErrorInfo.h"
#include "Common/Executor.h"
#include "Common/Json.h"
#include "Common/Log.h"
#include "Common/TFuture.h"
#include "Common/TOptional.h"
#include "Common/TimerTask.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/ITSEntity.h"
#include "Sync/ITSSubscriptions.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSCoreDataActivity.h"
#include "Sync/TSObjectMetadata.h"
#include "Sync/TSOperationResult.h"
#include "Sync/TSPublicationOrder.h"

namespace lumo {

/// The squash rule for metadata: the newer keeps its time to live unless it has none (-1), when
/// the older one's is taken. Either may be absent. Callers' records are never written: a caller
/// may reuse one for later calls, and a request in flight may share it, so a merge that changes
/// anything answers a copy.
inline std::shared_ptr<TSObjectMetadata> mergeMetadata(const std::shared_ptr<TSObjectMetadata>& older,
                                                       const std::shared_ptr<TSObjectMetadata>& newer)
{
    if (!older) {
        return newer;
    }
    if (!newer) {
        return older;
    }
    if (newer->ttl != -1 || older->ttl == -1) {
        return newer;
    }
    auto merged = std::make_shared<TSObjectMetadata>(*newer);
    merged->ttl = older->ttl;
    return merged;
}

/// Whether the state read back after a conflict holds exactly the data that an unanswered attempt
/// of the same mutation wrote: then that attempt was carried out, and running the mutator again
/// would apply the change twice. (Another client writing identical data meanwhile looks the
/// same; that client's change is then counted as ours.)
inline bool isOwnUnansweredWrite(const std::shared_ptr<ITSJsonObject>& written,
                                 const std::shared_ptr<ITSJsonObject>& current)
{
    return written && current && written->serialize() == current->serialize();
}

/// What a mutation sends, given what its mutator answered (`changed`) on the held `data`: null
/// when nothing changed, and it is then answered from the held state; but not when that state is
/// older than a write of ours that the service stored (`olderThanOwnWrite`). It cannot answer for
/// the service then: the data goes out unchanged on the held revision, whose conflict rereads and
/// runs the mutator again.
inline std::shared_ptr<ITSJsonObject> mutationToSend(std::shared_ptr<ITSJsonObject> changed,
                                                     const std::shared_ptr<ITSJsonObject>& data, bool olderThanOwnWrite)
{
    return changed || !olderThanOwnWrite ? changed : data;
}

/// The base of every shared object (document, stream, list, map): identity, subscription hooks,
/// the report of its end to the registry, and the action queue.
///
/// Every public operation that needs the data service becomes an action; actions run one at a
/// time in arrival order, the one in flight is always the head, and a new operation may absorb
/// waiting ones of the same effect (its callers then share its result). The object kind turns
/// the head into a request (`processSingleAction`) and completes it by request id.
///
/// Every caller gets an answer: an action that cannot be carried out, whose start throws, or
/// that is still queued when the object goes, is rejected (`rejectionError`). Exceptions of
/// completion functions are logged and the queue goes on. Once the client's shutdown has begun
/// (`ITSActivityExecutor::hasShutDown`) no waiting action starts: each is rejected with 1403
/// "Client has terminated already" when it would have started, unsent and without running its
/// mutator, and so is every operation queued later; the one in flight is answered by the
/// shutdown's drain.
///
/// Every call is answered within its retry period (`callRetryPeriod`) and one request timeout
/// from when it was made, however many wait before it: its activity counts the period from the
/// call (`TSCoreDataActivity::countRetryPeriodFrom`), and a call whose period runs out while it
/// waits is answered then, 1401 "Unable to establish connection", unsent and without running its
/// mutator (one timer per object watches the earliest end among the waiting). Callers that share
/// a request share the earliest of their periods; what carries on a call (a rerun after a
/// conflict, and the read it relies on) keeps the call's.
///
/// Threads: `_actionsMutex` (recursive) serialises the queue; it is taken before the object
/// kind's state lock and before the observer set's lock, through `QueueLock`. Completions run
/// under it, but what they tell the observers and the callers goes out once it is released
/// (`TSAfterQueueLock`): first the observers, in the object's publication order, then the
/// callers' promises. So an observer or inline continuation may call this object or another from
/// its callback without holding this queue's lock. (When another thread is publishing for the
/// object at that moment, that thread tells the observers, and a caller may hear its result
/// first: a promise never waits for an observer.)
template <typename Entity, typename OperationKind>
class TSEntityBase : public ITSEntity, public TSSubscribable, public std::enable_shared_from_this<Entity>
{
public:
    /// One queued call: its callers' promises, metadata and arguments.
    template <int N, typename T, typename... Args>
    class Operation : public OperationKind
    {
    public:
        using Result = TSOperationResult<T>;
        using Promise = promise<Result, std::exception_ptr>;

        static constexpr int NUMBER = N;

        /// Callers whose continuations run on the pool.
        Operation(SharedExecutor executor, std::shared_ptr<TSObjectMetadata> metadata, Args... arguments)
            : metadata(std::move(metadata)), args(std::move(arguments)...)
        {
            this->type = N;
            promises.push_back(std::make_shared<Promise>(std::move(executor)));
        }

        /// Callers whose continuations run inline, on the thread that settles them.
        Operation(executors::Sync& inlineExecutor, std::shared_ptr<TSObjectMetadata> metadata, Args... arguments)
            : Operation(SharedExecutor(inlineExecutor), std::move(metadata), std::move(arguments)...)
        {
            continuesInline = true;
        }

        future<Result, std::exception_ptr> get_future() { return promises.front()->get_future(); }

        /// Settles every promise, front to back, once; later calls find none left. Under a queue
        /// lock the promises are settled once it is released. Callers whose continuations run on
        /// the pool may hear their result on a transport thread: that runs none of their code.
        /// Left to a pool that never runs it (stopped or gone), the settlement still gives every
        /// caller this result, when the pool frees it and never on a transport thread.
        void settle(const Result& result)
        {
            auto callers = std::make_shared<std::list<std::shared_ptr<Promise>>>(std::move(promises));
            promises.clear();
            if (callers->empty()) {
                return;
            }
            const auto answer = [callers, result] {
                for (const auto& caller : *callers) {
                    caller->set_value(result);
                }
            };
            TSAfterQueueLock::run(
                [answer, inlineCallers = continuesInline](bool mayReachApplication) {
                    if (inlineCallers && !mayReachApplication) {
                        return false;
                    }
                    answer();
                    return true;
                },
                answer);
        }

        void reject(const TErrorInfo& error) override
        {
            if (!promises.empty()) {
                settle(Result::failed(error));
            }
        }

        /// Takes over the callers of `other`, an operation whose callers expect the same result,
        /// after its own, and merges its metadata by `mergeMetadata`.
        template <typename Other>
        void merge(Other& other)
        {
            takeCallers(other);
            metadata = mergeMetadata(other.metadata, metadata);
        }

        /// Takes over the callers of `other` (whose callers expect the same result) after its own.
        template <typename Other>
        void takeCallers(Other& other)
        {
            promises.splice(promises.end(), other.promises);
            continuesInline = continuesInline || other.continuesInline;
        }

        /// Hands the callers of `other` to this operation in place of its own, which nobody
        /// holds yet: a rerun or a replacement of `other` answers them.
        template <typename Other>
        void replaceCallers(Other& other)
        {
            promises = std::move(other.promises);
            other.promises.clear();
            continuesInline = other.continuesInline;
        }

        std::shared_ptr<TSObjectMetadata> metadata;
        std::list<std::shared_ptr<Promise>> promises;
        std::tuple<Args...> args;
        /// Whether some caller's continuations run inline (and so would run where it is settled).
        bool continuesInline = false;
    };

    /// Answers the callers of a call in flight once its object is gone: its activity's reports
    /// reach it then (`TSCoreDataActivity::setFallback`). Until the object's end has settled what
    /// becomes of the call (`objectGone`), the first report is kept; after it, the first report
    /// answers the callers. An object kind derives from it to answer its reports with real
    /// results; this one knows none, so its callers hear that the outcome is unknown.
    class OrphanedCall : public ITSActivityFallback
    {
    public:
        OrphanedCall(std::shared_ptr<OperationKind> operation, TErrorInfo gone)
            : _gone(std::move(gone)), _operation(std::move(operation))
        {
        }
        ~OrphanedCall() override
        {
            if (_armed && !_answered) {
                // Its activity ended without a word reaching here.
                run([](OperationKind&) {});
            }
        }

        /// The call carries on a write an earlier attempt of which went unanswered (see
        /// `Action::followsUnansweredAttempt`): what would tell its callers that nothing was
        /// stored tells them that the outcome is unknown. Set before the call's activity starts.
        void followUnansweredAttempt() { _followsUnansweredAttempt = true; }

        /// The object is gone with this call in flight: `withdrawn` when its request never went
        /// out and never will, `activityLeft` when its activity has already ended.
        void objectGone(bool withdrawn, bool activityLeft)
        {
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (_answered) {
                    return;
                }
                if (_pending) {
                    answer = std::move(_pending);
                } else if (withdrawn) {
                    answer = [gone = notStored()](OperationKind& operation) { operation.reject(gone); };
                } else if (activityLeft) {
                    answer = [](OperationKind&) {};
                } else {
                    _armed = true;
                    return;
                }
                _answered = true;
            }
            run(answer);
        }

        /// The outcome when the object is gone and the write may have been stored.
        static TErrorInfo unknownOutcome() { return TErrorInfo(0, SyncError::INTERNAL, SyncError::OUTCOME_UNKNOWN_MESSAGE); }

        /// What the callers of a call that carries an unanswered attempt hear in place of `gone`
        /// when the object goes before it could learn the outcome: that it is unknown. The
        /// client's shutdown keeps its own answer (1403), which says as much.
        static TErrorInfo goneAfterUnansweredAttempt(const TErrorInfo& gone)
        {
            return gone.code == SyncError::TERMINATED ? gone : unknownOutcome();
        }

    protected:
        using Answer = std::function<void(OperationKind&)>;

        /// An activity report: answers the callers by `answer` once the object is gone.
        void deliver(Answer answer)
        {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (_answered) {
                    return;
                }
                if (!_armed) {
                    if (!_pending) {
                        _pending = std::move(answer);
                    }
                    return;
                }
                _answered = true;
            }
            run(answer);
        }
        /// A report that says nothing of the write's outcome.
        void deliverUnknown() { deliver([](OperationKind&) {}); }
        /// A report that this attempt was not stored (a conflict the object would have resolved).
        void deliverNotStored() { deliver([gone = notStored()](OperationKind& operation) { operation.reject(gone); }); }

        const TErrorInfo _gone;

    private:
        /// The answer for a call none of whose attempts was stored as far as it can tell.
        TErrorInfo notStored() const
        {
            return _followsUnansweredAttempt ? goneAfterUnansweredAttempt(_gone) : _gone;
        }

        /// Whatever `answer` leaves unsettled hears that the outcome is unknown.
        void run(const Answer& answer)
        {
            TSAfterQueueLock::Scope scope;
            callLoggingThrows([&] { answer(*_operation); }, "TSEntityBase");
            _operation->reject(unknownOutcome());
        }

        std::mutex _mutex;
        const std::shared_ptr<OperationKind> _operation;
        bool _followsUnansweredAttempt = false;
        bool _armed = false;
        bool _answered = false;
        Answer _pending;
    };

    struct Action
    {
        std::shared_ptr<OperationKind> operation;
        int requestId = 0;
        bool reportErrors = true;
        bool started = false;
        /// When its call was made: its retry period counts from then.
        std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
        /// Which waiting actions rely on this one's outcome (a read that a mutation or a
        /// conditional request needs first): when it fails, they fail with its error, unsent.
        std::function<bool(const Action& waiting)> reliedOnBy;
        /// It carries on a write an earlier attempt of which went unanswered and may have been
        /// stored: a rerun after the conflict that attempt met, the read the rerun relies on, a
        /// map insert turned into a write, and what carries on any of those. Should the object go
        /// before it learns the outcome, its callers hear that the outcome is unknown, never that
        /// the write was not stored; so do those of a later call that absorbs it.
        bool followsUnansweredAttempt = false;
        /// The activity that carries it out once started, and what answers its callers should the
        /// object go while it runs.
        std::weak_ptr<TSCoreDataActivity> activity;
        std::shared_ptr<ITSActivityFallback> orphan;
    };
    using ActionReplaceHelper = std::vector<std::shared_ptr<Action>>;
    using SquashPredicate = std::function<bool(Action& queued, Action& incoming)>;

    TSEntityBase(std::shared_ptr<ITSEntityLifetimeObserver> lifetimeObserver, std::weak_ptr<ITSSubscriptions> subscriptions,
                 executors::Asio executor)
        : _lifetimeObserver(std::move(lifetimeObserver)), _subscriptions(std::move(subscriptions)),
          _executor(std::make_shared<executors::Asio>(std::move(executor)))
    {
    }

    ~TSEntityBase() override
    {
        letGo(TErrorInfo(0, SyncError::INTERNAL, "Object is destroyed"));
        std::lock_guard<std::recursive_mutex> lock(_actionsMutex);
        if (_lifetimeObserver && _lifetimeObserver->onInstanceDestructing(_sid, this)) {
            TLPlainLogLineHelper(TLLogLevel::debug)("TSEntityBase", 0) << "Instance of " << _sid << " ends";
            // By identity: an instance opened meanwhile under the SID may hold its subscription.
            if (auto subscriptions = _subscriptions.lock()) {
                subscriptions->unsubscribe(_sid, this);
            }
        } else if (!_sid.empty()) {
            TLPlainLogLineHelper(TLLogLevel::debug)("TSEntityBase", 0)
                << "Instance of " << _sid << " goes; the subscription of its SID is not its own";
        }
    }

    std::string sid() const override { return _sid; }

    /// Answers the waiting actions (1403) once the client has shut down: also those whose start
    /// a transport thread left to a pool that the application may stop before it runs them.
    void onClientShutDown() override { startPendingActions(); }

    /// Registers with the subscription manager, when the lifetime observer hands out this
    /// instance for the SID: only that instance holds the SID's subscription, whichever of two
    /// instances opened at once gets here first. Throws `std::bad_weak_ptr` when no shared
    /// pointer owns the object.
    void subscribe()
    {
        std::shared_ptr<Entity> self = this->shared_from_this();
        if (_lifetimeObserver && _lifetimeObserver->upsertEntity(self).get() != static_cast<ITSEntity*>(this)) {
            return;
        }
        if (auto subscriptions = _subscriptions.lock()) {
            subscriptions->subscribe(std::move(self));
        }
    }

    void unsubscribe()
    {
        const std::string sidCopy = sid();
        if (auto subscriptions = _subscriptions.lock()) {
            subscriptions->unsubscribe(sidCopy, this);
        }
    }

protected:
    /// Holds the queue lock; what was told or settled meanwhile goes out once it is released.
    class QueueLock
    {
    public:
        explicit QueueLock(std::recursive_mutex& mutex) : _lock(mutex) {}

    private:
        TSAfterQueueLock::Scope _scope;  // ends after the lock is released
        std::lock_guard<std::recursive_mutex> _lock;
    };

    template <typename Op>
    std::shared_ptr<Action> createAction(Op&& operation, bool reportErrors)
    {
        auto action = std::make_shared<Action>();
        action->operation = std::make_shared<std::decay_t<Op>>(std::forward<Op>(operation));
        action->reportErrors = reportErrors;
        return action;
    }

    void addNewAction(std::shared_ptr<Action> action)
    {
        QueueLock lock(_actionsMutex);
        addNewActionLocked(std::move(action));
    }

    /// The caller holds the queue lock through `QueueLock`: a request started here is sent once
    /// it is released.
    void addNewActionLocked(std::shared_ptr<Action> action) { addNewActionsLocked({std::move(action)}); }

    /// Appends `actions` in order, all of them in place before the first may start: one refused
    /// at its start then finds those behind it that rely on it (`failReliants`). The caller holds
    /// the queue lock through `QueueLock`.
    void addNewActionsLocked(const ActionReplaceHelper& actions)
    {
        const bool wasEmpty = _actions.empty();
        _actions.insert(_actions.end(), actions.begin(), actions.end());
        if (wasEmpty) {
            processPendingActions();
        } else {
            watchWaitingPeriods();
        }
    }

    /// Drops every waiting action that `squash` absorbs into `action`, then appends `action`.
    void addOrSquashAction(std::shared_ptr<Action> action, const SquashPredicate& squash)
    {
        QueueLock lock(_actionsMutex);
        for (auto it = _actions.begin(); it != _actions.end();) {
            if (!(*it)->started && squash(**it, *action)) {
                // Its callers now wait on the incoming action, within the earliest period of all,
                // which carries on the unanswered attempt it may carry.
                action->made = std::min(action->made, (*it)->made);
                action->followsUnansweredAttempt = action->followsUnansweredAttempt || (*it)->followsUnansweredAttempt;
                it = _actions.erase(it);
            } else {
                ++it;
            }
        }
        addNewActionLocked(std::move(action));
    }

    /// Takes out the action of `requestId`, runs `completion` on it and starts the next one; an
    /// unknown id only starts the next one. What the completion publishes and settles goes out
    /// once the queue lock is released, before the next action starts.
    template <typename Completion>
    void completeAction(int requestId, const Completion& completion)
    {
        {
            QueueLock lock(_actionsMutex);
            auto action = takeAction(requestId);
            if (action) {
                try {
                    completion(*action);
                } catch (const std::exception& e) {
                    TLPlainLogLineHelper(TLLogLevel::error)("TSEntityBase", 0) << "completion of request " << requestId << " threw: " << e.what();
                } catch (...) {
                    TLPlainLogLineHelper(TLLogLevel::error)("TSEntityBase", 0) << "completion of request " << requestId << " threw";
                }
                rejectUnsettled(*action);
            }
        }
        QueueLock lock(_actionsMutex);
        processPendingActions();
    }

    /// Replaces the action of `requestId` by the actions `replace` returns, at the head. When
    /// `replace` throws, the action's callers it has not taken over are rejected and the queue
    /// goes on, as after a completion; so are those it neither settled nor handed on.
    void replaceAction(int requestId, const std::function<ActionReplaceHelper(Action&)>& replace)
    {
        QueueLock lock(_actionsMutex);
        if (auto action = takeAction(requestId)) {
            try {
                const auto replacements = replace(*action);
                _actions.insert(_actions.begin(), replacements.begin(), replacements.end());
                rejectUnsettled(*action);
            } catch (const std::exception& e) {
                TLPlainLogLineHelper(TLLogLevel::error)("TSEntityBase", 0) << "replacing request " << requestId << " threw: " << e.what();
                action->operation->reject(rejectionError(e.what()));
            } catch (...) {
                TLPlainLogLineHelper(TLLogLevel::error)("TSEntityBase", 0) << "replacing request " << requestId << " threw";
                action->operation->reject(rejectionError("unknown exception"));
            }
        }
        processPendingActions();
    }

    /// Starts the head when nothing is in flight; refused actions and those whose start threw
    /// are rejected and the next one is tried. The caller holds `_actionsMutex` through
    /// `QueueLock`. On a transport thread the start is left to the pool: it may run a mutator,
    /// and it sends.
    void processPendingActions()
    {
        if (TSTransportThread::active() && !_actions.empty() && !_actions.front()->started && !clientHasShutDown()) {
            TSTransportThread::post([weak = this->weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->startPendingActions();
                }
            });
            return;
        }
        startHead();
        watchWaitingPeriods();
    }

    /// The loop of `processPendingActions`.
    void startHead()
    {
        while (!_actions.empty()) {
            auto head = _actions.front();
            if (head->started) {
                return;
            }
            if (clientHasShutDown()) {
                _actions.pop_front();
                head->operation->reject(TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE));
                continue;
            }
            if (const auto period = retryPeriod(); period && std::chrono::steady_clock::now() >= head->made + *period) {
                _actions.pop_front();
                const TErrorInfo error(0, SyncError::UNREACHABLE, SyncError::UNREACHABLE_MESSAGE);
                answerPastItsPeriod(*head, error);
                continue;
            }
            head->started = true;
            bool inFlight = false;
            std::string reason = "Operation cannot be carried out";
            try {
                inFlight = processSingleAction(head);
            } catch (const std::exception& e) {
                TLPlainLogLineHelper(TLLogLevel::error)("TSEntityBase", 0) << "starting an action threw: " << e.what();
                reason = e.what();
            } catch (...) {
                reason = "unknown exception";
            }
            if (inFlight) {
                return;
            }
            _actions.pop_front();
            const auto error = rejectionError(reason);
            head->operation->reject(error);
            failReliants(*head, error);
        }
    }

    void startPendingActions()
    {
        QueueLock lock(_actionsMutex);
        processPendingActions();
    }

    /// Whatever a completion or replacement left unsettled must not wait for ever.
    static void rejectUnsettled(Action& action)
    {
        static const TErrorInfo notCompleted(0, SyncError::INTERNAL, "Operation was not completed");
        action.operation->reject(notCompleted);
    }

    /// Rejects every queued action (the one in flight included) and empties the queue.
    void rejectAllLocked(const TErrorInfo& error)
    {
        auto actions = std::move(_actions);
        _actions.clear();
        for (const auto& action : actions) {
            action->operation->reject(error);
        }
    }

    /// The object's end, from its destructor: every waiting call is answered `gone`, unsent. The
    /// call in flight is withdrawn when its request has not gone out, and answered `gone`; once
    /// it may have reached the service it goes on to its end, and its callers hear what it did
    /// (`OrphanedCall`). A call that carries an unanswered attempt of an earlier request
    /// (`Action::followsUnansweredAttempt`) is answered that the outcome is unknown in place of
    /// `gone`. The activity is asked without the queue lock: its lock comes first.
    void letGo(const TErrorInfo& gone)
    {
        std::list<std::shared_ptr<Action>> actions;
        {
            QueueLock lock(_actionsMutex);
            actions = std::move(_actions);
            _actions.clear();
            for (const auto& action : actions) {
                if (!action->orphan) {
                    action->operation->reject(action->followsUnansweredAttempt
                                                  ? OrphanedCall::goneAfterUnansweredAttempt(gone)
                                                  : gone);
                }
            }
        }
        for (const auto& action : actions) {
            if (const auto orphan = std::dynamic_pointer_cast<OrphanedCall>(action->orphan)) {
                TLPlainLogLineHelper(TLLogLevel::info)("TSEntityBase", 0)
                    << "let go with request " << action->requestId << " in flight";
                const auto activity = action->activity.lock();
                const bool withdrawn = activity && activity->withdraw();
                orphan->objectGone(withdrawn, !activity);
            }
        }
    }

    /// What answers the callers of `operation`, in flight, should the object go (see
    /// `OrphanedCall`); an object kind gives its own, which knows its results, and none for a
    /// read, which changes nothing: its callers are answered as the object goes.
    virtual std::shared_ptr<OrphanedCall> makeOrphan(const std::shared_ptr<OperationKind>& operation)
    {
        return std::make_shared<OrphanedCall>(operation, TErrorInfo(0, SyncError::INTERNAL, "Object is destroyed"));
    }

    /// Hands the activity of `action` to `activities`, with what answers its callers should the
    /// object go while it runs. The caller holds the queue lock.
    void executeFor(ITSActivityExecutor& activities, Action& action, const std::shared_ptr<TSCoreDataActivity>& activity)
    {
        auto orphan = makeOrphan(action.operation);
        if (orphan) {
            if (action.followsUnansweredAttempt) {
                orphan->followUnansweredAttempt();
            }
            activity->setFallback(orphan);
        }
        action.activity = activity;
        action.orphan = std::move(orphan);
        activities.executeActivity(activity);
    }

    /// Stores the names a create was given; empty ones leave the held ones.
    void rememberNames(const std::string& uniqueName, const std::string& purpose)
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        if (!uniqueName.empty()) {
            _uniqueName = uniqueName;
        }
        if (!purpose.empty()) {
            _purpose = purpose;
        }
    }

    std::string lockedSid() const
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        return _sid;
    }

    std::string lockedUniqueName() const
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        return _uniqueName.has_value() ? *_uniqueName : std::string();
    }

    std::int64_t lockedExpirationDate() const
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        return _expirationDate;
    }

    void storeExpirationDate(std::int64_t expirationDate)
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        _expirationDate = expirationDate;
    }

    /// Queues an open; one made as the first step of open-or-create tells the observers nothing
    /// of its failure (a missing object is expected there).
    template <typename OpenOp>
    auto queueOpen(const std::string& sidOrUniqueName, bool openOrCreate)
    {
        OpenOp operation(executors::Sync::get(), nullptr, sidOrUniqueName);
        auto result = operation.get_future();
        addNewAction(createAction(std::move(operation), !openOrCreate));
        return result;
    }

    /// Queues a time-to-live change that absorbs the waiting ones (their callers share its result).
    template <typename SetTtlOp>
    auto queueSetTtl(std::shared_ptr<TSObjectMetadata> metadata)
    {
        SetTtlOp operation(executors::Sync::get(), std::move(metadata));
        auto result = operation.get_future();
        addOrSquashAction(createAction(std::move(operation), true), [](Action& queued, Action& incoming) {
            if (queued.operation->type != SetTtlOp::NUMBER) {
                return false;
            }
            static_cast<SetTtlOp&>(*incoming.operation).merge(static_cast<SetTtlOp&>(*queued.operation));
            return true;
        });
        return result;
    }

    /// Draws a request id for `action` and hands the object kind's request to `activities`.
    template <typename Activity, typename Kind>
    void startActivity(ITSActivityExecutor& activities, Action& action, Kind kind, typename Activity::Arguments arguments)
    {
        action.requestId = activities.generateNewRequestID();
        std::weak_ptr<Entity> self = this->shared_from_this();
        auto activity = std::make_shared<Activity>(kind, activities.getContext(), activities.getObserver(),
                                                   action.requestId, std::move(self), std::move(arguments));
        activity->countRetryPeriodFrom(action.made);
        executeFor(activities, action, activity);
    }

    /// Completes a create or open: every caller gets the object as `Handle`.
    template <typename Handle, typename CreateOp, typename OpenOp>
    void completeOpened(int requestId)
    {
        completeAction(requestId, [this](Action& action) {
            std::shared_ptr<Handle> handle = this->shared_from_this();
            if (action.operation->type == CreateOp::NUMBER) {
                static_cast<CreateOp&>(*action.operation).settle(CreateOp::Result::succeeded(handle));
            } else if (action.operation->type == OpenOp::NUMBER) {
                static_cast<OpenOp&>(*action.operation).settle(OpenOp::Result::succeeded(handle));
            }
        });
    }

    /// Completes an operation without a value: logs `what`, runs `first` (the observers' news),
    /// then answers every caller with success.
    template <typename Op>
    void completeSucceeded(int requestId, const char* what, const std::function<void()>& first = {})
    {
        completeAction(requestId, [this, what, &first](Action& action) {
            TLLogLineHelper(static_cast<Entity*>(this), TLLogLevel::info) << what;
            if (first) {
                first();
            }
            if (action.operation->type == Op::NUMBER) {
                static_cast<Op&>(*action.operation).settle(Op::Result::succeeded());
            }
        });
    }

    /// Completes a failed request: logs it, lets `tell` inform the observers, and answers every
    /// caller with `error`, and the callers of the waiting actions that relied on it.
    void completeFailed(int requestId, const TErrorInfo& error, const std::function<void(Action&)>& tell)
    {
        completeAction(requestId, [this, requestId, &error, &tell](Action& action) {
            TLLogLineHelper(static_cast<Entity*>(this), TLLogLevel::warning)
                << "request " << requestId << " error code " << error.code << ": " << error.message;
            tell(action);
            action.operation->reject(error);
            failReliants(action, error);
        });
    }

    /// Takes the waiting actions that rely on `failed` out of the queue and fails them with
    /// `error`. The caller holds the queue lock.
    void failReliants(const Action& failed, const TErrorInfo& error)
    {
        if (!failed.reliedOnBy) {
            return;
        }
        for (auto it = _actions.begin(); it != _actions.end();) {
            if (!(*it)->started && failed.reliedOnBy(**it)) {
                const auto reliant = *it;
                it = _actions.erase(it);
                reliant->operation->reject(error);
            } else {
                ++it;
            }
        }
    }

    /// The actions that carry on the call of `replaced` (its callers, or a read they rely on)
    /// keep its retry period, and follow an unanswered attempt when it did or when
    /// `afterUnansweredAttempt` (the conflict that replaces it followed one of its own attempts
    /// that went unanswered).
    static void carryOnCall(const Action& replaced, const ActionReplaceHelper& replacements, bool afterUnansweredAttempt)
    {
        for (const auto& replacement : replacements) {
            replacement->made = replaced.made;
            replacement->followsUnansweredAttempt = replaced.followsUnansweredAttempt || afterUnansweredAttempt;
        }
    }

    /// Makes `reliant` fail with `first` when `first` fails (see `Action::reliedOnBy`).
    static void relyOn(Action& first, const std::shared_ptr<Action>& reliant)
    {
        first.reliedOnBy = [target = std::weak_ptr<Action>(reliant)](const Action& waiting) {
            const auto held = target.lock();
            return held.get() == &waiting;
        };
    }

    /// Tells the observers that `action` failed with `error`, as the object kind does when it
    /// reports errors.
    virtual void publishFailure(const Action& action, const TErrorInfo& error)
    {
        (void)action;
        (void)error;
    }
    /// Starts the request of `action` and answers true when one is in flight; false when the
    /// action was answered at once or cannot be carried out (it is then rejected unless settled).
    virtual bool processSingleAction(std::shared_ptr<Action> action) = 0;
    /// The data service that runs the object's requests; none for an object that sends nothing.
    virtual std::shared_ptr<ITSActivityExecutor> activityExecutor() const { return nullptr; }
    /// The error of an action refused or whose start threw: 1403 once the client has shut down
    /// (or its pool is gone), else an internal one.
    TErrorInfo rejectionError(const std::string& reason) const
    {
        const auto activities = activityExecutor();
        if (activities && (activities->hasShutDown() || activities->getExecutor().expired())) {
            return TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
        }
        return TErrorInfo(0, SyncError::INTERNAL, reason);
    }
    bool clientHasShutDown() const
    {
        const auto activities = activityExecutor();
        return activities && activities->hasShutDown();
    }
    /// The retry period of the object's calls; none without a data service or a limit.
    optional<std::chrono::milliseconds> retryPeriod() const
    {
        const auto activities = activityExecutor();
        const auto context = activities ? activities->getContext() : nullptr;
        if (!context) {
            return {};
        }
        try {
            const auto period = callRetryPeriod(*context);
            return period.count() > 0 ? optional<std::chrono::milliseconds>(period) : optional<std::chrono::milliseconds>();
        } catch (const std::exception&) {
            return {};  // a setting that is no number: the activity refuses to be made
        }
    }

    /// Arms the object's timer for the earliest end of a waiting call's retry period, unless it
    /// waits for that or an earlier one already. The caller holds the queue lock.
    void watchWaitingPeriods()
    {
        optional<std::chrono::steady_clock::time_point> earliest;
        for (const auto& action : _actions) {
            if (!action->started && (!earliest || action->made < *earliest)) {
                earliest = action->made;
            }
        }
        if (!earliest || (_watchedCallMade && *_watchedCallMade <= *earliest)) {
            return;
        }
        const auto period = retryPeriod();
        if (!period) {
            return;
        }
        if (!_periodWatch) {
            const auto activities = activityExecutor();
            const auto pool = activities ? activities->getExecutor().lock() : nullptr;
            if (!pool) {
                return;
            }
            _periodWatch = std::make_shared<PeriodWatch>(pool, this->weak_from_this());
        }
        const auto end = *earliest + *period;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        _watchedCallMade = *earliest;
        _periodWatch->scheduleAfter(std::max(left, std::chrono::milliseconds(0)));
    }

    /// Answers the callers of `action`, taken out of the queue unstarted, with `error`; so are
    /// those of the waiting actions that relied on it. The caller holds the queue lock.
    void answerPastItsPeriod(Action& action, const TErrorInfo& error)
    {
        TLPlainLogLineHelper(TLLogLevel::info)("TSEntityBase", 0)
            << "a call answered " << error.code << " unsent: its retry period ran out while it waited";
        if (error.code != SyncError::TERMINATED) {
            publishFailure(action, error);
        }
        action.operation->reject(error);
        failReliants(action, error);
    }

    /// Answers every waiting call whose retry period has run out: 1401, unsent (1403 once the
    /// client has shut down); the waiting actions that relied on it fail with it.
    void answerCallsPastTheirPeriod()
    {
        QueueLock lock(_actionsMutex);
        _watchedCallMade.reset();
        if (const auto period = retryPeriod()) {
            const auto now = std::chrono::steady_clock::now();
            const TErrorInfo error = clientHasShutDown()
                                         ? TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE)
                                         : TErrorInfo(0, SyncError::UNREACHABLE, SyncError::UNREACHABLE_MESSAGE);
            std::vector<std::shared_ptr<Action>> due;
            for (const auto& action : _actions) {
                if (!action->started && now >= action->made + *period) {
                    due.push_back(action);
                }
            }
            for (const auto& action : due) {
                // One that relied on an earlier one may have left with it.
                const auto it = std::find(_actions.begin(), _actions.end(), action);
                if (it == _actions.end()) {
                    continue;
                }
                _actions.erase(it);
                answerPastItsPeriod(*action, error);
            }
        }
        watchWaitingPeriods();
    }

    std::string _sid;
    std::string _url;
    optional<std::string> _uniqueName;
    optional<std::string> _purpose;
    std::int64_t _expirationDate = 0;
    /// Guards the identity members above and the object kind's own state; taken after the queue
    /// lock, never held while observers or requests are called.
    mutable std::mutex _stateMutex;
    const std::shared_ptr<ITSEntityLifetimeObserver> _lifetimeObserver;
    const std::weak_ptr<ITSSubscriptions> _subscriptions;
    /// The client's pool executor, shared by every promise the object makes, since an
    /// application may hold a chain longer than the object. It holds the pool weakly, so an
    /// object or chain that outlives its client reads no freed memory.
    const SharedExecutor _executor;
    std::list<std::shared_ptr<Action>> _actions;
    std::recursive_mutex _actionsMutex;

private:
    /// Answers the calls whose retry period ran out while they waited.
    class PeriodWatch : public TimerTask
    {
    public:
        PeriodWatch(const std::shared_ptr<AbstractExecutor>& pool, std::weak_ptr<Entity> object)
            : TimerTask(pool), _object(std::move(object))
        {
        }
        void run() override
        {
            if (auto object = _object.lock()) {
                object->answerCallsPastTheirPeriod();
            }
        }

    private:
        const std::weak_ptr<Entity> _object;
    };

    /// Made when a call first waits; under the queue lock, as is the time of the call its wait
    /// is armed for (none once it has fired).
    std::shared_ptr<PeriodWatch> _periodWatch;
    optional<std::chrono::steady_clock::time_point> _watchedCallMade;

    std::shared_ptr<Action> takeAction(int requestId)
    {
        for (auto it = _actions.begin(); it != _actions.end(); ++it) {
            if ((*it)->requestId == requestId && (*it)->started) {
                auto action = *it;
                _actions.erase(it);
                return action;
            }
        }
        return nullptr;
    }
};

}  // namespace lumo
