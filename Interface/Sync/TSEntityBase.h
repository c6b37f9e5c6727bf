#pragma once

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
#include "Common/Log.h"
#include "Common/TFuture.h"
#include "Common/TOptional.h"
#include "Sync/ITSEntity.h"
#include "Sync/ITSSubscriptions.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSObjectMetadata.h"
#include "Sync/TSOperationResult.h"

namespace lumo {

/// The squash rule for metadata: the newer keeps its time to live unless it has none (-1).
inline void mergeMetadata(const TSObjectMetadata& older, TSObjectMetadata& newer)
{
    if (newer.ttl == -1) {
        newer.ttl = older.ttl;
    }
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
/// completion functions are logged and the queue goes on.
///
/// Threads: `_actionsMutex` (recursive) serialises the queue; it is taken before the object
/// kind's state lock and before the observer set's lock. Completions run under it, so observers
/// and inline continuations may queue further operations from the same thread.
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

        Operation(ITExecutor& executor, std::shared_ptr<TSObjectMetadata> metadata, Args... arguments)
            : metadata(std::move(metadata)), args(std::move(arguments)...)
        {
            this->type = N;
            promises.push_back(std::make_shared<Promise>(executor));
        }

        future<Result, std::exception_ptr> get_future() { return promises.front()->get_future(); }

        /// Settles every promise, front to back, once; later calls find none left.
        void settle(const Result& result)
        {
            auto callers = std::move(promises);
            promises.clear();
            for (const auto& caller : callers) {
                caller->set_value(result);
            }
        }

        void reject(const TErrorInfo& error) override { settle(Result::failed(error)); }

        /// Takes over `other`'s callers (after its own) and, by `mergeMetadata`, its metadata.
        void merge(Operation& other)
        {
            promises.splice(promises.end(), other.promises);
            if (!other.metadata) {
                return;
            }
            if (metadata) {
                mergeMetadata(*other.metadata, *metadata);
            } else {
                metadata = other.metadata;
            }
        }

        std::shared_ptr<TSObjectMetadata> metadata;
        std::list<std::shared_ptr<Promise>> promises;
        std::tuple<Args...> args;
    };

    struct Action
    {
        std::shared_ptr<OperationKind> operation;
        int requestId = 0;
        bool reportErrors = true;
        bool started = false;
    };
    using ActionReplaceHelper = std::vector<std::shared_ptr<Action>>;
    using SquashPredicate = std::function<bool(Action& queued, Action& incoming)>;

    TSEntityBase(std::shared_ptr<ITSEntityLifetimeObserver> lifetimeObserver, std::weak_ptr<ITSSubscriptions> subscriptions,
                 executors::Asio executor)
        : _lifetimeObserver(std::move(lifetimeObserver)), _subscriptions(std::move(subscriptions)),
          _executor(std::move(executor))
    {
    }

    ~TSEntityBase() override
    {
        std::lock_guard<std::recursive_mutex> lock(_actionsMutex);
        rejectAllLocked(TErrorInfo(0, SyncError::INTERNAL, "Object is destroyed"));
        if (_lifetimeObserver && _lifetimeObserver->onInstanceDestructing(_sid, this)) {
            unsubscribe();
        }
    }

    std::string sid() const override { return _sid; }

    /// Registers with the subscription manager; throws `std::bad_weak_ptr` when no shared
    /// pointer owns the object.
    void subscribe()
    {
        std::shared_ptr<TSSubscribable> self = this->shared_from_this();
        if (auto subscriptions = _subscriptions.lock()) {
            subscriptions->subscribe(std::move(self));
        }
    }

    void unsubscribe()
    {
        const std::string sidCopy = sid();
        if (auto subscriptions = _subscriptions.lock()) {
            subscriptions->unsubscribe(sidCopy);
        }
    }

protected:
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
        std::lock_guard<std::recursive_mutex> lock(_actionsMutex);
        addNewActionLocked(std::move(action));
    }

    void addNewActionLocked(std::shared_ptr<Action> action)
    {
        const bool wasEmpty = _actions.empty();
        _actions.push_back(std::move(action));
        if (wasEmpty) {
            processPendingActions();
        }
    }

    /// Drops every waiting action that `squash` absorbs into `action`, then appends `action`.
    void addOrSquashAction(std::shared_ptr<Action> action, const SquashPredicate& squash)
    {
        std::lock_guard<std::recursive_mutex> lock(_actionsMutex);
        for (auto it = _actions.begin(); it != _actions.end();) {
            if (!(*it)->started && squash(**it, *action)) {
                it = _actions.erase(it);
            } else {
                ++it;
            }
        }
        addNewActionLocked(std::move(action));
    }

    /// Takes out the action of `requestId`, runs `completion` on it and starts the next one; an
    /// unknown id only starts the next one.
    void completeAction(int requestId, const std::function<void(Action&)>& completion)
    {
        std::lock_guard<std::recursive_mutex> lock(_actionsMutex);
        auto action = takeAction(requestId);
        if (action) {
            try {
                completion(*action);
            } catch (const std::exception& e) {
                TLPlainLogLineHelper(TLLogLevel::error)("TSEntityBase", 0) << "completion of request " << requestId << " threw: " << e.what();
            } catch (...) {
                TLPlainLogLineHelper(TLLogLevel::error)("TSEntityBase", 0) << "completion of request " << requestId << " threw";
            }
            // Whatever the completion left unsettled must not wait for ever.
            action->operation->reject(TErrorInfo(0, SyncError::INTERNAL, "Operation was not completed"));
        }
        processPendingActions();
    }

    /// Replaces the action of `requestId` by the actions `replace` returns, at the head.
    void replaceAction(int requestId, const std::function<ActionReplaceHelper(Action&)>& replace)
    {
        std::lock_guard<std::recursive_mutex> lock(_actionsMutex);
        if (auto action = takeAction(requestId)) {
            const auto replacements = replace(*action);
            _actions.insert(_actions.begin(), replacements.begin(), replacements.end());
        }
        processPendingActions();
    }

    /// Starts the head when nothing is in flight; refused actions and those whose start threw
    /// are rejected and the next one is tried. The caller holds `_actionsMutex`.
    void processPendingActions()
    {
        while (!_actions.empty()) {
            auto head = _actions.front();
            if (head->started) {
                return;
            }
            head->started = true;
            bool inFlight = false;
            TErrorInfo refusal(0, SyncError::INTERNAL, "Operation cannot be carried out");
            try {
                inFlight = processSingleAction(head);
            } catch (const std::exception& e) {
                TLPlainLogLineHelper(TLLogLevel::error)("TSEntityBase", 0) << "starting an action threw: " << e.what();
                refusal = rejectionError(e.what());
            } catch (...) {
                refusal = rejectionError("unknown exception");
            }
            if (inFlight) {
                return;
            }
            _actions.pop_front();
            head->operation->reject(refusal);
        }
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

    /// Starts the request of `action` and answers true when one is in flight; false when the
    /// action was answered at once or cannot be carried out (it is then rejected unless settled).
    virtual bool processSingleAction(std::shared_ptr<Action> action) = 0;
    /// The error of an action whose start threw; the object kind tells a shut-down client apart.
    virtual TErrorInfo rejectionError(const std::string& reason) const
    {
        return TErrorInfo(0, SyncError::INTERNAL, reason);
    }

    std::string _sid;
    std::string _url;
    optional<std::string> _uniqueName;
    optional<std::string> _purpose;
    std::int64_t _expirationDate = 0;
    const std::shared_ptr<ITSEntityLifetimeObserver> _lifetimeObserver;
    const std::weak_ptr<ITSSubscriptions> _subscriptions;
    /// A copy of the client's pool executor: it holds the pool weakly, so an object that outlives
    /// its client reads no freed memory.
    executors::Asio _executor;
    std::list<std::shared_ptr<Action>> _actions;
    std::recursive_mutex _actionsMutex;

private:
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
