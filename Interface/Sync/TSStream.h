#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Common/Log.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/ITSStream.h"
#include "Sync/TSEntityBase.h"
#include "Sync/TSListenable.h"
#include "Sync/TSStreamActivity.h"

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
///
/// Lock order: the queue lock, then `_stateMutex`, then the observer set's lock. Observers are
/// called without the state lock; remote events and subscription callbacks take no queue lock.
class TSStream : public ITSStream,
                 public ITSStreamActivityObserver,
                 public TSEntityBase<TSStream, StreamOperation>,
                 public TSListenable<std::weak_ptr<ITSStreamObserver>>,
                 public TLLoggable
{
public:
    TSStream(std::shared_ptr<ITSEntityLifetimeObserver> registry, std::shared_ptr<ITSActivityExecutor> activities,
             std::weak_ptr<ITSSubscriptions> subscriptions, executors::Asio executor,
             std::weak_ptr<ITSStreamObserver> observer);
    ~TSStream() override;

    /// How many messages each of the stream's memories of heard messages keeps (see `HeardMessages`).
    static constexpr std::size_t REMEMBERED_MESSAGES = 4096;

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
    std::shared_ptr<ITSActivityExecutor> activityExecutor() const override { return _activities; }

private:
    /// Which messages the observers have heard, so that each reaches them once. Another client's
    /// message comes once (a repeated delivery is caught while it is remembered); one of ours
    /// twice, by its publish's reply and by the service's event, in either order. Until the reply
    /// comes, that event cannot be told from another client's message except by its data: an
    /// event heard while a publish of the same data is in flight is kept apart from the others
    /// until that publish has ended, and a message of ours told by its reply is kept apart until
    /// its event comes. So other clients' traffic never pushes out a message of ours whose second
    /// report may still come. Once both have come, ours is remembered with the others', so a
    /// repeated delivery (or reply) of it is caught as theirs is. Each memory keeps at most
    /// `REMEMBERED_MESSAGES`, the oldest forgotten first. Any thread; the reports are asked in
    /// publication order.
    class HeardMessages : public std::enable_shared_from_this<HeardMessages>
    {
    public:
        /// A publish of `data` is about to be sent; it is in flight until the returned token is
        /// released (with its request).
        std::shared_ptr<void> publishing(std::shared_ptr<ITSJsonObject> data);
        /// The service stored a publish of ours as `sid`; told before its report is published.
        void stored(const std::string& sid);
        /// Whether this report of `message` is news, by its publish's reply (`local`) or by an event.
        bool firstReport(bool local, const ITSStreamMessage& message);

    private:
        /// Message SIDs in the order heard, each with the last publish begun by then.
        class Sids
        {
        public:
            /// Forgets the oldest one when full.
            void remember(const std::string& sid, std::uint64_t lastBegun = 0);
            bool contains(const std::string& sid) const { return _sids.count(sid) > 0; }
            bool forget(const std::string& sid);
            bool empty() const { return _order.empty(); }
            const std::pair<std::string, std::uint64_t>& oldest() const { return _order.front(); }
            void forgetOldest();

        private:
            std::deque<std::pair<std::string, std::uint64_t>> _order;
            std::set<std::string> _sids;
        };

        void ended(std::uint64_t publish);
        /// Hands the events that can no longer be ours to `_others`.
        void settleMaybeOurs();

        std::mutex _mutex;
        std::uint64_t _begun = 0;                          ///< publishes begun; the last one's number
        std::map<std::uint64_t, std::size_t> _inFlight;    ///< publish number: hash of its data
        std::set<std::string> _stored;                     ///< ours, replied, whose reply is not yet told
        Sids _toldOurs;   ///< ours told by the reply; their events may still come
        Sids _maybeOurs;  ///< events heard while a publish of the same data was in flight
        Sids _others;     ///< the other events heard, and ours once both their reports have come
    };

    void announceMessage(bool local, std::shared_ptr<const ITSStreamMessage> message);
    void announceRemoved(bool local);

    const std::shared_ptr<ITSActivityExecutor> _activities;
    const std::shared_ptr<HeardMessages> _heardMessages = std::make_shared<HeardMessages>();
    std::string _messagesUrl;  ///< under `_stateMutex`
};

}  // namespace lumo
