#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Common/Log.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/ITSStream.h"
#include "Sync/TSEntityBase.h"
#include "Sync/TSListenable.h"
#include "Sync/TSStreamActivity.h"
#include "Sync/TSStreamMemory.h"

namespace lumo {

class StreamOperation
{
public:
    enum Operation : std::int32_t
    {
        Create = 1,
        Open = 2,
        Remove = 3,
        SetTtl = 5,
    };

    virtual ~StreamOperation() = default;
    virtual void reject(const TErrorInfo& error) = 0;

    std::int32_t type = 0;
};

/// The client-side image of one message stream: its identity and the url its messages go to.
/// Create, open, remove and time-to-live changes run one at a time from the object base's
/// queue; a publish starts its request at once, beside the queue. Every message and removal
/// reaches the observers once: a client's own message by whichever report comes first, its
/// publish's reply (local) or the service's event (remote); a removal by whoever reports it first.
/// Once open, the stream checks messages against the client's memory of its SID (`memories`),
/// which every instance of the SID shares: an instance opened again does not tell what an earlier
/// one told or published, also when the event meant for the earlier one reaches it.
///
/// Lock order: the queue lock, then `_stateMutex`, then the stream memories' locks, or the
/// observer set's lock. Observers are called without the state lock; remote events and
/// subscription callbacks take no queue lock.
class TSStream : public ITSStream,
                 public ITSStreamActivityObserver,
                 public TSEntityBase<TSStream, StreamOperation>,
                 public TSListenable<std::weak_ptr<ITSStreamObserver>>,
                 public TLLoggable
{
public:
    TSStream(std::shared_ptr<ITSEntityLifetimeObserver> registry, std::shared_ptr<ITSActivityExecutor> activities,
             std::weak_ptr<ITSSubscriptions> subscriptions, executors::Asio executor,
             std::weak_ptr<ITSStreamObserver> observer, std::shared_ptr<TSStreamMemories> memories = nullptr);
    ~TSStream() override;

    /// How many messages each of the stream's memories of heard messages keeps.
    static constexpr std::size_t REMEMBERED_MESSAGES = TSStreamMemory::REMEMBERED_MESSAGES;

    using OpenResult = TSOperationResult<std::shared_ptr<ITSStream>>;
    /// The purpose is kept but not sent; `data` is ignored (a stream has none).
    future<OpenResult> create(const std::string& uniqueName, const std::string& purpose,
                              std::shared_ptr<ITSJsonObject> data, int ttl);
    future<OpenResult> open(const std::string& sidOrUniqueName, bool openOrCreate);

    // ITSStream
    std::string getSid() const override;
    std::string getUniqueName() const override;
    std::int64_t getExpirationDate() const override;
    future<TSOperationResult<std::string>> publishMessage(std::shared_ptr<ITSJsonObject> data) override;
    future<TSOperationResult<void>> setTtl(int ttl) override;
    future<TSOperationResult<void>> removeStream() override;
    void subscribe() override;
    void unsubscribe() override;

    // ITSStreamActivityObserver
    void onErrorOccurred(int requestId, const TErrorInfo& error) override;
    void onStreamOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                        const std::string& url, const std::string& messagesUrl, std::int64_t expirationDate) override;
    void onMessagePublished(int requestId, const std::string& messageSid, std::shared_ptr<ITSJsonObject> data,
                            TSPublishPromise& promise) override;
    void onStreamRemoved(int requestId) override;
    void onMetadataUpdated(int requestId, std::int64_t expirationDate) override;
    void onOutOfBandError(TSPublishPromise& promise, const TErrorInfo& error) override;

    // TSSubscribable; `sid` under the state lock, since results set it on other threads.
    std::string sid() const override;
    /// A stream keeps no event position.
    std::int32_t lastEventId() const override { return -1; }
    std::string type() const override { return "stream"; }
    void onSubscriptionUpdated(TSSubscriptionState state) override;
    void onRemoteEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event, bool committed) override;
    void onSubscriptionError(const TErrorInfo& error) override;

    using CreateOperation = Operation<StreamOperation::Create, std::shared_ptr<ITSStream>, std::shared_ptr<ITSJsonObject>>;
    using OpenOperation = Operation<StreamOperation::Open, std::shared_ptr<ITSStream>, std::string>;
    using RemoveOperation = Operation<StreamOperation::Remove, void>;
    using SetTtlOperation = Operation<StreamOperation::SetTtl, void>;

protected:
    bool processSingleAction(std::shared_ptr<Action> action) override;
    /// An open in flight is answered as the stream goes; its other calls as the base answers them.
    std::shared_ptr<OrphanedCall> makeOrphan(const std::shared_ptr<StreamOperation>& operation) override
    {
        if (operation->type == StreamOperation::Open) {
            return nullptr;
        }
        return std::make_shared<OrphanedCall>(operation, rejectionError("Stream is destroyed"));
    }
    void publishFailure(const Action& action, const TErrorInfo& error) override;
    std::shared_ptr<ITSActivityExecutor> activityExecutor() const override { return _activities; }

private:
    /// The memory of heard messages the reports are checked against.
    std::shared_ptr<TSStreamMemory> memory() const;

    void announceMessage(bool local, std::shared_ptr<const ITSStreamMessage> message);
    void announceRemoved(bool local);

    const std::shared_ptr<ITSActivityExecutor> _activities;
    /// The client's memories of its streams; none: this instance keeps its own.
    const std::shared_ptr<TSStreamMemories> _memories;
    /// Under `_stateMutex`: the instance's own until it is opened, then the client's one of its SID.
    std::shared_ptr<TSStreamMemory> _memory;
    std::string _messagesUrl;  ///< under `_stateMutex`
};

}  // namespace lumo
