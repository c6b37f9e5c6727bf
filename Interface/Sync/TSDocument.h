#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Common/Log.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/ITSDocument.h"
#include "Sync/TSDocumentActivity.h"
#include "Sync/TSEntityCache.h"
#include "Sync/TSEntityBase.h"
#include "Sync/TSListenable.h"

namespace lumo {

class DocumentOperation
{
public:
    enum Operation : std::int32_t
    {
        Create = 1,
        Open = 2,
        Read = 3,
        Mutate = 4,
        Remove = 5,
        SetData = 6,
        SetTtl = 7,
    };

    virtual ~DocumentOperation() = default;
    virtual void reject(const TErrorInfo& error) = 0;

    std::int32_t type = 0;
};

/// The client-side image of one shared document: one JSON object with a revision and an event
/// id. Operations run one at a time from the object base's queue; a state from the service is
/// applied only when its event id is greater than the held one; writes are unconditional,
/// mutations optimistic (a conflict rereads and reruns the mutator, at most `maxMutationRounds`
/// times, unless what was read back is exactly the write of an attempt whose answer was lost; a
/// reread that fails fails the mutation, whose mutator never runs on the state held before it).
/// A write the service answered 200 succeeds with the data it sent, even when the answer's body
/// cannot be read; its revision and event id then come from a read that goes before any waiting
/// request, or from its own event. When that read fails, the observers hear it, and a waiting
/// removal fails with it instead of going out on the revision from before the write. Until a
/// state at least as new as the write comes, a mutation whose mutator changes nothing still goes
/// out on the held revision, whose conflict rereads, instead of being answered from that state.
///
/// Observers hear each change once, never a state older than one they heard: a local result and
/// the remote event of the same write are one change, told by whichever comes first; a removal is
/// told once, whoever reports it.
///
/// Lock order: the queue lock, then `_stateMutex`, then the observer set's lock. Observers are
/// called with no lock of the document held; remote events and subscription callbacks take no
/// queue lock.
class TSDocument : public ITSDocument,
                   public ITSDocumentActivityObserver,
                   public TSEntityBase<TSDocument, DocumentOperation>,
                   public TSListenable<std::weak_ptr<ITSDocumentObserver>>,
                   public TLLoggable
{
public:
    static constexpr int DEFAULT_MAX_MUTATION_ROUNDS = 25;

    TSDocument(std::shared_ptr<ITSEntityLifetimeObserver> registry, std::shared_ptr<ITSActivityExecutor> activities,
               std::weak_ptr<ITSSubscriptions> subscriptions, executors::Asio executor,
               std::weak_ptr<ITSDocumentObserver> observer, int maxMutationRounds = DEFAULT_MAX_MUTATION_ROUNDS);
    ~TSDocument() override;

    using OpenResult = TSOperationResult<std::shared_ptr<ITSDocument>>;
    future<OpenResult> create(const std::string& uniqueName, const std::string& purpose,
                              std::shared_ptr<ITSJsonObject> data, int ttl);
    future<OpenResult> open(const std::string& sidOrUniqueName, bool openOrCreate);

    // ITSDocument
    std::string getSid() override;
    std::string getUniqueName() override;
    std::string getPurpose() override;
    std::int64_t getExpirationDate() override;
    std::shared_ptr<ITSJsonObject> getData() override;
    future<TSOperationResult<void>> setTtl(int ttl) override;
    future<DataResult> setData(std::shared_ptr<ITSJsonObject> data, std::shared_ptr<TSDocumentMetadata> metadata) override;
    future<DataResult> mutateData(std::shared_ptr<ITSMutator> mutator,
                                  std::shared_ptr<TSDocumentMetadata> metadata) override;
    future<TSOperationResult<void>> removeDocument() override;
    void subscribe() override;
    void unsubscribe() override;

    // ITSDocumentActivityObserver
    void onErrorOccurred(int requestId, const TErrorInfo& error) override;
    void onDocumentOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                          const std::string& url, const std::string& revision, std::int32_t eventId,
                          std::int64_t expirationDate, std::shared_ptr<ITSJsonObject> data) override;
    void onDocumentUpdated(int requestId, const std::string& revision, std::int32_t eventId,
                           std::shared_ptr<ITSJsonObject> data, std::int64_t expirationDate) override;
    void onDocumentRead(int requestId, std::shared_ptr<ITSJsonObject> data, const std::string& revision,
                        std::int32_t eventId) override;
    void onDocumentRemoved(int requestId) override;
    void onMetadataUpdated(int requestId, std::int64_t expirationDate) override;
    void onMutationSucceeded(int requestId, std::shared_ptr<ITSJsonObject> data, std::int64_t expirationDate,
                             const std::string& revision, std::int32_t eventId) override;
    void onMutationNeedsRetry(int requestId) override;
    void onDocumentStored(int requestId, std::shared_ptr<ITSJsonObject> data) override;
    void onMutationConflictAfterLostReply(int requestId, std::shared_ptr<ITSJsonObject> written) override;

    // TSSubscribable; `sid` under the state lock, since results set it on other threads.
    std::string sid() const override;
    std::int32_t lastEventId() const override;
    std::string type() const override { return "document"; }
    void onSubscriptionUpdated(TSSubscriptionState state) override;
    void onRemoteEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event, bool committed) override;
    void onSubscriptionError(const TErrorInfo& error) override;

    using CreateOperation = Operation<DocumentOperation::Create, std::shared_ptr<ITSDocument>, std::shared_ptr<ITSJsonObject>>;
    using OpenOperation = Operation<DocumentOperation::Open, std::shared_ptr<ITSDocument>, std::string>;
    using ReadOperation = Operation<DocumentOperation::Read, std::shared_ptr<ITSJsonObject>>;
    /// The mutator, the conflicts met so far, and the data of an unanswered attempt that met a
    /// conflict on its retry (checked against the state read back before the mutator runs again).
    using MutateOperation = Operation<DocumentOperation::Mutate, std::shared_ptr<const ITSJsonObject>,
                                      std::shared_ptr<ITSMutator>, int, std::shared_ptr<ITSJsonObject>>;
    using RemoveOperation = Operation<DocumentOperation::Remove, void>;
    using SetDataOperation = Operation<DocumentOperation::SetData, std::shared_ptr<const ITSJsonObject>,
                                       std::shared_ptr<ITSJsonObject>>;
    using SetTtlOperation = Operation<DocumentOperation::SetTtl, void>;

protected:
    bool processSingleAction(std::shared_ptr<Action> action) override;
    void publishFailure(const Action& action, const TErrorInfo& error) override;
    std::shared_ptr<ITSActivityExecutor> activityExecutor() const override { return _activities; }
    std::shared_ptr<OrphanedCall> makeOrphan(const std::shared_ptr<DocumentOperation>& operation) override;

private:
    class OrphanedWrite;

    /// Applies a state when its event id is newer; `expirationDate` unset keeps the held one. An
    /// `answer` to a request of ours, or the data of our own stored write, leaves the held state
    /// at least as new as that write, whether or not it applies.
    bool updateState(std::int32_t eventId, const std::string& revision, std::shared_ptr<ITSJsonObject> data,
                     optional<std::int64_t> expirationDate, bool answer);
    /// Replaces a conflicted mutation by a read and the same mutation, which first compares the
    /// state read back with `unansweredWrite` when there is one.
    void retryMutation(int requestId, std::shared_ptr<ITSJsonObject> unansweredWrite);
    bool startRequest(Action& action, TSDocumentActivity::Kind kind, TSDocumentActivity::Arguments arguments);
    /// Tells the observers of the state of `eventId` unless they heard it or a newer one.
    void publishUpdated(bool local, std::int32_t eventId, std::shared_ptr<ITSJsonObject> data,
                        std::shared_ptr<ITSJsonObject> previous);
    /// Tells the observers of the document's removal unless they heard of it.
    void publishRemoved(bool local);
    std::shared_ptr<ITSJsonObject> currentData() const;

    const std::shared_ptr<ITSActivityExecutor> _activities;
    const std::shared_ptr<TSEntityCache<bool>> _cache = std::make_shared<TSEntityCache<bool>>();
    const int _maxMutationRounds;
    optional<std::string> _revision{std::string()};
    std::int32_t _lastEventId = 0;
    /// The data of a write of ours that the service stored without telling its state, while the
    /// held state may be older: until an answer to a later request of ours, or the write's own
    /// event (known by its data), brings one. Another remote event does not end it: nothing tells
    /// whether it comes before our write or after.
    std::shared_ptr<ITSJsonObject> _unreadOwnWrite;
};

}  // namespace lumo
