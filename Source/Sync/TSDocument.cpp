/*
 * Keeps one sync document on the client: create, open, setData, mutateData, setTtl and
 * removeDocument each queue an action and return its future, and processSingleAction turns an
 * action into a TSDocumentActivity request built from the held url, names and revision. Replies
 * come back through the activity callbacks, which update the state under _stateMutex and the
 * cache, settle the action's operation and tell document observers through publishUpdated,
 * publishRemoved and publishEvent. Remote events from the subscription pass through the same
 * updateState, which orders states by event id and drops older ones. A stored write is replaced by
 * a read that learns its event id, and a refused mutation becomes a read followed by a fresh run
 * of the mutator, bounded by _maxMutationRounds. Writes still in flight when the document is
 * destroyed are answered through OrphanedWrite.
 */
#include "Sync/TSDocument.h"

#include <stdexcept>

#include "Sync/JsonHelper.h"
#include "Sync/SyncErrors.h"

namespace lumo {

using Kind = TSDocumentActivity::Kind;

// maxMutationRounds caps mutator runs: retryMutation fails a mutation with 412 once its next round
// count would reach this value.
TSDocument::TSDocument(std::shared_ptr<ITSEntityLifetimeObserver> registry, std::shared_ptr<ITSActivityExecutor> activities,
                       std::weak_ptr<ITSSubscriptions> subscriptions, executors::Asio executor,
                       std::weak_ptr<ITSDocumentObserver> observer, int maxMutationRounds)
    : TSEntityBase(std::move(registry), std::move(subscriptions), std::move(executor)),
      TSListenable(std::move(observer)), TLLoggable("SyncDocument"), _activities(std::move(activities)),
      _maxMutationRounds(maxMutationRounds)
{
    TLLogLineHelper(this, TLLogLevel::info) << "constructed";
}

/// A document's call in flight once the document is gone: a write's callers hear its result as
/// the document would have told them; a conflict it would have resolved by reading and running
/// the mutator again leaves the mutation unstored, and its mutator is not run.
class TSDocument::OrphanedWrite : public TSDocument::OrphanedCall, public ITSDocumentActivityObserver
{
public:
    using OrphanedCall::OrphanedCall;

    // Only the callers waiting on the operation get the error; nothing is published to document
    // observers.
    void onErrorOccurred(int, const TErrorInfo& error) override
    {
        deliver([error](DocumentOperation& operation) { operation.reject(error); });
    }
    void onDocumentOpened(int, const std::string&, const optional<std::string>&, const std::string&,
                          const std::string&, std::int32_t, std::int64_t, std::shared_ptr<ITSJsonObject>) override
    {
        // A create that made the document: its handle went with the object.
        deliverUnknown();
    }
    void onDocumentUpdated(int, const std::string&, std::int32_t, std::shared_ptr<ITSJsonObject> data,
                           std::int64_t) override
    {
        written(std::move(data));
    }
    void onDocumentRead(int, std::shared_ptr<ITSJsonObject>, const std::string&, std::int32_t) override
    {
        deliverNotStored();
    }
    void onDocumentRemoved(int) override { succeeded<RemoveOperation>(); }
    void onMetadataUpdated(int, std::int64_t) override { succeeded<SetTtlOperation>(); }
    void onMutationSucceeded(int, std::shared_ptr<ITSJsonObject> data, std::int64_t, const std::string&,
                             std::int32_t) override
    {
        written(std::move(data));
    }
    void onMutationNeedsRetry(int) override { deliverNotStored(); }
    void onDocumentStored(int, std::shared_ptr<ITSJsonObject> data) override { written(std::move(data)); }
    // Unlike onMutationNeedsRetry, a conflict after a lost reply goes to deliverUnknown, as the
    // earlier write's own outcome is not known here.
    void onMutationConflictAfterLostReply(int, std::shared_ptr<ITSJsonObject>) override { deliverUnknown(); }

private:
    // Only SetData and Mutate operations take the written data; a delivery to any other operation
    // type is ignored by this lambda.
    void written(std::shared_ptr<ITSJsonObject> data)
    {
        deliver([data](DocumentOperation& operation) {
            if (operation.type == DocumentOperation::SetData) {
                static_cast<SetDataOperation&>(operation).settle(DataResult::succeeded(data));
            } else if (operation.type == DocumentOperation::Mutate) {
                static_cast<MutateOperation&>(operation).settle(DataResult::succeeded(data));
            }
        });
    }
    // Settles only an operation whose type number equals Op::NUMBER, so a remove reply cannot
    // settle a pending SetTtl operation, or the reverse.
    template <typename Op>
    void succeeded()
    {
        deliver([](DocumentOperation& operation) {
            if (operation.type == Op::NUMBER) {
                static_cast<Op&>(operation).settle(Op::Result::succeeded());
            }
        });
    }
};

// Open and Read get no orphan; every other type, Create included, gets an OrphanedWrite carrying
// the "Document is destroyed" error.
std::shared_ptr<TSDocument::OrphanedCall> TSDocument::makeOrphan(const std::shared_ptr<DocumentOperation>& operation)
{
    if (operation->type == DocumentOperation::Open || operation->type == DocumentOperation::Read) {
        return nullptr;
    }
    return std::make_shared<OrphanedWrite>(operation, rejectionError("Document is destroyed"));
}

TSDocument::~TSDocument()
{
    TLLogLineHelper(this, TLLogLevel::info) << "destructed";
    // Pending calls are let go with the same error that makeOrphan gives its orphans.
    letGo(rejectionError("Document is destroyed"));
}

future<TSDocument::OpenResult> TSDocument::create(const std::string& uniqueName, const std::string& purpose,
                                                  std::shared_ptr<ITSJsonObject> data, int ttl)
{
    TLLogLineHelper(this, TLLogLevel::info) << "Create: unique name: " << uniqueName << " purpose: " << purpose
                                            << " ttl: " << ttl;
    // The names are stored in the state first, since processSingleAction copies uniqueName and
    // purpose from there, not from the operation.
    rememberNames(uniqueName, purpose);
    // Built with the synchronous executor, whereas setData and mutateData build their operations
    // with _executor.
    CreateOperation operation(executors::Sync::get(), std::make_shared<TSDocumentMetadata>(ttl), std::move(data));
    auto result = operation.get_future();
    addNewAction(createAction(std::move(operation), true));
    return result;
}

future<TSDocument::OpenResult> TSDocument::open(const std::string& sidOrUniqueName, bool openOrCreate)
{
    TLLogLineHelper(this, TLLogLevel::info) << "Open: " << sidOrUniqueName;
    return queueOpen<OpenOperation>(sidOrUniqueName, openOrCreate);
}

std::string TSDocument::getSid()
{
    return lockedSid();
}

std::string TSDocument::getUniqueName()
{
    return lockedUniqueName();
}

// A document with no purpose gives an empty string rather than an error.
std::string TSDocument::getPurpose()
{
    std::lock_guard<std::mutex> lock(_stateMutex);
    return _purpose.has_value() ? *_purpose : std::string();
}

std::int64_t TSDocument::getExpirationDate()
{
    return lockedExpirationDate();
}

std::shared_ptr<ITSJsonObject> TSDocument::currentData() const
{
    // Read from the cache, not from the fields under _stateMutex; null when the cache holds no
    // entity.
    const auto entity = _cache->get();
    return entity ? entity->data : nullptr;
}

std::shared_ptr<ITSJsonObject> TSDocument::getData()
{
    return currentData();
}

future<TSOperationResult<void>> TSDocument::setTtl(int ttl)
{
    TLLogLineHelper(this, TLLogLevel::info) << "API: setTtl: ttl: " << ttl;
    return queueSetTtl<SetTtlOperation>(std::make_shared<TSDocumentMetadata>(ttl));
}

future<ITSDocument::DataResult> TSDocument::setData(std::shared_ptr<ITSJsonObject> data,
                                                    std::shared_ptr<TSDocumentMetadata> metadata)
{
    TLLogLineHelper(this, TLLogLevel::info) << "API: setData";
    SetDataOperation operation(_executor, std::move(metadata), data);
    auto result = operation.get_future();
    // A null write is rejected with 400 and 54101 before queuing, so it never absorbs queued
    // writes.
    if (!data) {
        operation.reject(TErrorInfo(400, 54101, "Document data may not be null"));
        return result;
    }
    // The callback gets a queued action and the incoming write; it merges and returns true only
    // for a queued SetData or Mutate, so a queued Remove, SetTtl, Read, Open or Create is never
    // absorbed.
    addOrSquashAction(createAction(std::move(operation), true), [](Action& queued, Action& incoming) {
        auto& absorbing = static_cast<SetDataOperation&>(*incoming.operation);
        if (queued.operation->type == DocumentOperation::SetData) {
            absorbing.merge(static_cast<SetDataOperation&>(*queued.operation));
            return true;
        }
        if (queued.operation->type == DocumentOperation::Mutate) {
            // Same result type: the mutate's callers join the write as they are.
            absorbing.merge(static_cast<MutateOperation&>(*queued.operation));
            return true;
        }
        return false;
    });
    return result;
}

future<ITSDocument::DataResult> TSDocument::mutateData(std::shared_ptr<ITSMutator> mutator,
                                                       std::shared_ptr<TSDocumentMetadata> metadata)
{
    TLLogLineHelper(this, TLLogLevel::info) << "API: mutateData";
    // Arguments are the mutator, a round count starting at 0 and no unanswered write;
    // retryMutation builds later rounds from these.
    MutateOperation operation(_executor, std::move(metadata), mutator, 0, nullptr);
    auto result = operation.get_future();
    // A null mutator fails at once with status 0 and SyncError::INTERNAL.
    if (!mutator) {
        operation.reject(TErrorInfo(0, SyncError::INTERNAL, "Mutator may not be null"));
        return result;
    }
    // Queued with addNewAction, so it absorbs no earlier call, though a later setData may absorb
    // it.
    addNewAction(createAction(std::move(operation), true));
    return result;
}

future<TSOperationResult<void>> TSDocument::removeDocument()
{
    TLLogLineHelper(this, TLLogLevel::info) << "API: removeDocument";
    RemoveOperation operation(executors::Sync::get(), nullptr);
    auto result = operation.get_future();
    addNewAction(createAction(std::move(operation), true));
    return result;
}

void TSDocument::subscribe()
{
    TSEntityBase::subscribe();
}

void TSDocument::unsubscribe()
{
    TSEntityBase::unsubscribe();
    // Clears the cached items too, which currentData and updateState work against.
    _cache->clearItems();
}

// Always returns true; the Mutate case passes that on as its own result.
bool TSDocument::startRequest(Action& action, Kind kind, TSDocumentActivity::Arguments arguments)
{
    startActivity<TSDocumentActivity>(*_activities, action, kind, std::move(arguments));
    return true;
}

// Returns false whenever nothing was sent: an empty sid or name to open, no url yet, a mutation
// answered locally, or an unknown type.
bool TSDocument::processSingleAction(std::shared_ptr<Action> action)
{
    // The state is copied under the state lock; the mutator and the request start run without
    // it, so that neither a mutator calling the getters nor an activity that ends at once
    // (the client shutting down) can deadlock on it.
    std::string url;
    optional<std::string> uniqueName, purpose, revision;
    bool olderThanOwnWrite = false;
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        url = _url;
        uniqueName = _uniqueName;
        purpose = _purpose;
        revision = _revision;
        // True while a stored write has not been read back; mutationToSend is told the held data
        // predates our own write.
        olderThanOwnWrite = _unreadOwnWrite != nullptr;
    }
    TSDocumentActivity::Arguments args;
    args.url = url;
    const auto type = action->operation->type;
    if (type == DocumentOperation::Create) {
        auto& op = static_cast<CreateOperation&>(*action->operation);
        // A create without data sends an empty JSON object made by the parser.
        args.data = std::get<0>(op.args) ? std::get<0>(op.args) : _activities->getJsonParser()->createObject();
        args.uniqueName = uniqueName;
        args.purpose = purpose;
        args.metadata = op.metadata;
        startRequest(*action, Kind::Create, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "create action id: " << action->requestId << ", name: '"
                                                << uniqueName << "', purpose: " << purpose;
        return true;
    }
    if (type == DocumentOperation::Open) {
        args.sidOrUniqueName = std::get<0>(static_cast<OpenOperation&>(*action->operation).args);
        // An empty sid or name starts no request and reports false.
        if (args.sidOrUniqueName.empty()) {
            return false;
        }
        const std::string name = args.sidOrUniqueName;
        startRequest(*action, Kind::Open, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "open (" << type << ") action id: " << action->requestId
                                                << " id: " << name;
        return true;
    }
    // Every kind below needs the url that onDocumentOpened stores, so before an open or create
    // succeeds none of them starts.
    if (url.empty()) {
        return false;
    }
    switch (type) {
    case DocumentOperation::Read:
        startRequest(*action, Kind::Read, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "sync (" << type << ") action id: " << action->requestId
                                                << " uri: " << url;
        return true;
    case DocumentOperation::Mutate: {
        auto& op = static_cast<MutateOperation&>(*action->operation);
        const auto current = currentData();
        // When isOwnUnansweredWrite matches the held data to the write whose reply was lost, the
        // mutation succeeds with the held data and no request is sent.
        if (isOwnUnansweredWrite(std::get<2>(op.args), current)) {
            op.settle(MutateOperation::Result::succeeded(current));
            return false;
        }
        // The mutator runs here on the held data, outside the lock; a null from mutationToSend
        // means nothing needs sending, and the mutation succeeds with the held data.
        auto data = mutationToSend(std::get<0>(op.args)->onApplied(current), current, olderThanOwnWrite);
        if (!data) {
            op.settle(MutateOperation::Result::succeeded(current));
            return false;
        }
        args.data = std::move(data);
        args.metadata = op.metadata;
        args.revision = revision;
        return startRequest(*action, Kind::Mutate, std::move(args));
    }
    case DocumentOperation::Remove:
        // Remove and Mutate send the held revision; SetData and SetTtl send none.
        args.revision = revision;
        startRequest(*action, Kind::Remove, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "remove action id: " << action->requestId << " uri: " << url
                                                << " rev: " << revision;
        return true;
    case DocumentOperation::SetData: {
        auto& op = static_cast<SetDataOperation&>(*action->operation);
        args.data = std::get<0>(op.args) ? std::get<0>(op.args) : _activities->getJsonParser()->createObject();
        args.metadata = op.metadata;
        startRequest(*action, Kind::Update, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "write action id: " << action->requestId << " uri: " << url
                                                << " rev: " << revision;
        return true;
    }
    case DocumentOperation::SetTtl:
        args.metadata = static_cast<SetTtlOperation&>(*action->operation).metadata;
        startRequest(*action, Kind::SetTtl, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "update metadata action id: " << action->requestId
                                                << " uri: " << url;
        return true;
    default: return false;
    }
}

// Applies a state only when its event id is newer than the last one held, updating the revision,
// event id, expiration date and cache together under the lock; returns whether it was applied.
bool TSDocument::updateState(std::int32_t eventId, const std::string& revision, std::shared_ptr<ITSJsonObject> data,
                             optional<std::int64_t> expirationDate, bool answer)
{
    std::lock_guard<std::mutex> lock(_stateMutex);
    // Cleared before the ordering check, so even a reply whose event is already known ends the
    // wait for our own write.
    if (answer || isOwnUnansweredWrite(_unreadOwnWrite, data)) {
        _unreadOwnWrite = nullptr;
    }
    // With _lastEventId at 7, an event 7 or 5 changes nothing and returns false; event 8 is stored
    // and returns true.
    if (_lastEventId >= eventId) {
        return false;
    }
    // An absent expiration date keeps the held one; reads and remote events pass none.
    if (expirationDate.has_value()) {
        _expirationDate = *expirationDate;
    }
    _revision = revision;
    _lastEventId = eventId;
    _cache->update(std::make_shared<CachedEntity>(_sid, std::move(data), revision, eventId, _expirationDate), false);
    return true;
}

void TSDocument::publishUpdated(bool local, std::int32_t eventId, std::shared_ptr<ITSJsonObject> data,
                                std::shared_ptr<ITSJsonObject> previous)
{
    // Asked when the observers are about to hear it: a state older than one they heard, or the
    // same change reported a second time (our own write's event and its reply), is not told.
    publishIf([cache = _cache, eventId] { return cache->announce(eventId); },
              [local, data, previous](std::shared_ptr<ITSDocumentObserver> observer) {
                  observer->onUpdated(TSEventContext{local}, data, previous);
              });
}

void TSDocument::publishRemoved(bool local)
{
    publishRemoval([local](std::shared_ptr<ITSDocumentObserver> observer) { observer->onRemoved(TSEventContext{local}); });
}

void TSDocument::onErrorOccurred(int requestId, const TErrorInfo& error)
{
    completeFailed(requestId, error, [this, &error](Action& action) {
        // A read failing with code 54100 is taken as the document being gone and published as a
        // remote removal, not an error.
        if (action.operation->type == DocumentOperation::Read && error.code == 54100) {
            publishRemoved(false);
        } else {
            publishFailure(action, error);
        }
    });
}

void TSDocument::publishFailure(const Action& action, const TErrorInfo& error)
{
    // Observers hear an action's error only when the action has reportErrors set.
    if (action.reportErrors) {
        publishEvent([error](std::shared_ptr<ITSDocumentObserver> observer) { observer->onErrorOccurred(error); });
    }
}

// Unlike updateState, this overwrites every field without comparing event ids and drops any unread
// own write, so ordering restarts from the opened event.
void TSDocument::onDocumentOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                                  const std::string& url, const std::string& revision, std::int32_t eventId,
                                  std::int64_t expirationDate, std::shared_ptr<ITSJsonObject> data)
{
    TLLogLineHelper(this, TLLogLevel::info) << "opened. Sid: " << sid << " name: "
                                            << (uniqueName.has_value() ? *uniqueName : std::string());
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        _sid = sid;
        _uniqueName = uniqueName;
        _url = url;
        _revision = revision;
        _lastEventId = eventId;
        _expirationDate = expirationDate;
        _unreadOwnWrite = nullptr;
        _cache->update(std::make_shared<CachedEntity>(sid, data, revision, eventId, expirationDate), false);
    }
    // Subscribes after the lock is released and before the open's callers are completed.
    TSEntityBase::subscribe();
    completeOpened<ITSDocument, CreateOperation, OpenOperation>(requestId);
}

void TSDocument::onDocumentUpdated(int requestId, const std::string& revision, std::int32_t eventId,
                                   std::shared_ptr<ITSJsonObject> data, std::int64_t expirationDate)
{
    // answer=true: this reply ends any wait for our own write even when its event is stale.
    const bool applied = updateState(eventId, revision, data, expirationDate, true);
    // Observers hear it as local, and only if updateState applied it; only a SetData operation is
    // settled here, as onMutationSucceeded does for Mutate.
    completeAction(requestId, [this, applied, eventId, data](Action& action) {
        TLLogLineHelper(this, TLLogLevel::info) << "update succeeded";
        if (applied) {
            publishUpdated(true, eventId, data, nullptr);
        }
        if (action.operation->type == DocumentOperation::SetData) {
            static_cast<SetDataOperation&>(*action.operation).settle(DataResult::succeeded(data));
        }
    });
}

void TSDocument::onMutationSucceeded(int requestId, std::shared_ptr<ITSJsonObject> data, std::int64_t expirationDate,
                                     const std::string& revision, std::int32_t eventId)
{
    const bool applied = updateState(eventId, revision, data, expirationDate, true);
    completeAction(requestId, [this, applied, eventId, data](Action& action) {
        TLLogLineHelper(this, TLLogLevel::info) << "mutation succeeded";
        if (applied) {
            publishUpdated(true, eventId, data, nullptr);
        }
        if (action.operation->type == DocumentOperation::Mutate) {
            static_cast<MutateOperation&>(*action.operation).settle(DataResult::succeeded(data));
        }
    });
}

void TSDocument::onDocumentStored(int requestId, std::shared_ptr<ITSJsonObject> data)
{
    // The write is stored, so its callers succeed with what it wrote; the held state waits for
    // a newer one with its event id, from the read put in its place here or from the write's
    // own event. The read goes first: a removal waiting behind the write is sent on the
    // revision the write made, and fails with the read when it cannot be learned. The
    // observers hear such a failure: the data they hold is older than our own write. Until a
    // state at least as new as the write comes, a mutation is not answered from the held one.
    replaceAction(requestId, [this, &data](Action& action) {
        TLLogLineHelper(this, TLLogLevel::info) << "write stored; reading its state";
        {
            std::lock_guard<std::mutex> lock(_stateMutex);
            // Held until updateState sees a reply, or a remote event whose data
            // isOwnUnansweredWrite matches to it.
            _unreadOwnWrite = data;
        }
        if (action.operation->type == DocumentOperation::SetData) {
            static_cast<SetDataOperation&>(*action.operation).settle(DataResult::succeeded(data));
        } else if (action.operation->type == DocumentOperation::Mutate) {
            static_cast<MutateOperation&>(*action.operation).settle(DataResult::succeeded(data));
        }
        auto read = createAction(ReadOperation(executors::Sync::get(), nullptr), true);
        read->reliedOnBy = [](const Action& waiting) { return waiting.operation->type == DocumentOperation::Remove; };
        return ActionReplaceHelper{read};
    });
}

void TSDocument::onDocumentRead(int requestId, std::shared_ptr<ITSJsonObject> data, const std::string& revision,
                                std::int32_t eventId)
{
    // previous is taken before updateState replaces the cache entry, so observers get old and new
    // data; a read is published as not local.
    const auto previous = currentData();
    const bool applied = updateState(eventId, revision, data, {}, true);
    completeAction(requestId, [this, applied, eventId, data, previous](Action&) {
        if (applied) {
            publishUpdated(false, eventId, data, previous);
        }
    });
}

void TSDocument::onDocumentRemoved(int requestId)
{
    // Only observers are told; the held sid, url and cache stay as they are.
    completeSucceeded<RemoveOperation>(requestId, "remove succeeded", [this] { publishRemoved(true); });
}

void TSDocument::onMetadataUpdated(int requestId, std::int64_t expirationDate)
{
    // The expiration date is stored before the operation completes.
    storeExpirationDate(expirationDate);
    completeSucceeded<SetTtlOperation>(requestId, "metadata updated");
}

void TSDocument::onMutationNeedsRetry(int requestId)
{
    // Both retry paths share retryMutation; only a conflict after a lost reply carries the write
    // it sent.
    retryMutation(requestId, nullptr);
}

void TSDocument::onMutationConflictAfterLostReply(int requestId, std::shared_ptr<ITSJsonObject> written)
{
    retryMutation(requestId, std::move(written));
}

void TSDocument::retryMutation(int requestId, std::shared_ptr<ITSJsonObject> unansweredWrite)
{
    replaceAction(requestId, [this, &unansweredWrite](Action& conflicted) {
        ActionReplaceHelper replacements;
        if (conflicted.operation->type != DocumentOperation::Mutate) {
            conflicted.operation->reject(TErrorInfo(0, SyncError::INTERNAL, "Unexpected operation"));
            return replacements;
        }
        auto& old = static_cast<MutateOperation&>(*conflicted.operation);
        // With _maxMutationRounds at 3, the first conflict gives round 1, the second round 2, the
        // third round 3 and fails, so the mutator runs at most three times.
        const int rounds = std::get<1>(old.args) + 1;
        if (rounds >= _maxMutationRounds) {
            const TErrorInfo error(412, 0, "Precondition failed, optimistic concurrency error");
            if (conflicted.reportErrors) {
                publishEvent([error](std::shared_ptr<ITSDocumentObserver> observer) { observer->onErrorOccurred(error); });
            }
            old.reject(error);
            return replacements;
        }
        // The mutator runs again only on the state read here: when the read fails, so does the
        // mutation (the state held may be older than the one the service refused it against).
        replacements.push_back(createAction(ReadOperation(executors::Sync::get(), nullptr), true));
        // The new mutation keeps the metadata and mutator, takes the new round count and the
        // unanswered write, and takes over the old callers.
        MutateOperation again(_executor, old.metadata, std::get<0>(old.args), rounds, unansweredWrite);
        again.replaceCallers(old);
        replacements.push_back(createAction(std::move(again), true));
        relyOn(*replacements.front(), replacements.back());
        carryOnCall(conflicted, replacements, unansweredWrite != nullptr);
        return replacements;
    });
}

std::string TSDocument::sid() const
{
    return lockedSid();
}

std::int32_t TSDocument::lastEventId() const
{
    std::lock_guard<std::mutex> lock(_stateMutex);
    return _lastEventId;
}

void TSDocument::onSubscriptionUpdated(TSSubscriptionState state)
{
    std::string revision;
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        // With no revision yet, observers get an empty string.
        revision = _revision.has_value() ? *_revision : std::string();
    }
    publishEvent([state, revision](std::shared_ptr<ITSDocumentObserver> observer) {
        observer->onSyncStateChanged(state, revision);
    });
}

void TSDocument::onRemoteEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event, bool)
{
    TLLogLineHelper(this, TLLogLevel::info) << "Notification arrived: " << eventType;
    if (eventType == "document_updated") {
        // The event must carry id, document_revision and document_data.
        const JsonHelper json(std::move(event));
        std::int32_t eventId = 0;
        std::string revision;
        std::shared_ptr<ITSJsonObject> data;
        try {
            eventId = json.get<int>("id");
            revision = json.get<std::string>("document_revision");
            data = takeSoleObjectMember(json.object(), "document_data");
            // takeSoleObjectMember is tried first; failing that, document_data must read as a
            // non-null object, or the event is rejected.
            if (!data && (!json.object()->get("document_data")->get(data) || !data)) {
                throw std::logic_error("Incorrect value type for key: document_data");
            }
        } catch (const std::logic_error& e) {
            TLLogLineHelper(this, TLLogLevel::critical) << "onRemoteEvent: Failed to parse UPDATE event: " << e.what();
            // Any parse failure drops the whole event and leaves the state unchanged.
            return;
        }
        const auto previous = currentData();
        // answer=false: a remote event ends the wait for our own write only when it carries that
        // write's data, and applies only if newer than _lastEventId.
        if (updateState(eventId, revision, data, {}, false)) {
            publishUpdated(false, eventId, data, previous);
        }
    } else if (eventType == "document_removed") {
        // Removal is only published; the held state is not changed here.
        publishRemoved(false);
    } else {
        TLLogLineHelper(this, TLLogLevel::warning) << "onRemoteEvent: Event of unknown type arrived: " << eventType;
    }
}

void TSDocument::onSubscriptionError(const TErrorInfo& error)
{
    // A 404 on the subscription is reported as a remote removal; any other error goes to observers
    // as an error.
    if (error.status == 404) {
        publishRemoved(false);
    } else {
        publishEvent([error](std::shared_ptr<ITSDocumentObserver> observer) { observer->onErrorOccurred(error); });
    }
}

}  // namespace lumo
