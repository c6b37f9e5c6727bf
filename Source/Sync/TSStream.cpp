/*
 * Drives one stream entity. Create, open, remove and setTtl are queued as actions, and
 * processSingleAction turns each into a TSStreamActivity request; publishMessage starts a Publish
 * activity at once with its own promise. Activities call back into the on… methods, which update
 * sid, urls, name and expiry under _stateMutex and settle the matching action by request id.
 * Messages from this client's publish replies and from remote events both pass through
 * announceMessage, where the per-sid TSStreamMemory picks the first report. That memory comes from
 * the shared TSStreamMemories on open, so a later instance of the same sid keeps what this one
 * heard.
 */
#include "Sync/TSStream.h"

#include <algorithm>
#include <stdexcept>

#include "Common/Timings.h"
#include "Sync/JsonHelper.h"
#include "Sync/SyncErrors.h"

namespace lumo {

using Kind = TSStreamActivity::Kind;

// Until an open sets a sid, _memory is a private one, with the shared memories' lifetime or the
// default Timings one when there are none; onStreamOpened swaps in the sid's shared memory.
TSStream::TSStream(std::shared_ptr<ITSEntityLifetimeObserver> registry, std::shared_ptr<ITSActivityExecutor> activities,
                   std::weak_ptr<ITSSubscriptions> subscriptions, executors::Asio executor,
                   std::weak_ptr<ITSStreamObserver> observer, std::shared_ptr<TSStreamMemories> memories)
    : TSEntityBase(std::move(registry), std::move(subscriptions), std::move(executor)),
      TSListenable(std::move(observer)), TLLoggable("SyncStream"), _activities(std::move(activities)),
      _memories(std::move(memories)),
      _memory(std::make_shared<TSStreamMemory>(_memories ? _memories->lifetime() : Timings().sync.streamMemoryLifetime))
{
    TLLogLineHelper(this, TLLogLevel::info) << "constructed";
}

TSStream::~TSStream()
{
    TLLogLineHelper(this, TLLogLevel::info) << "destructed";
    // Events sent to this instance may still reach the next one: their memory is kept from now.
    memory()->touch();
    letGo(rejectionError("Stream is destroyed"));
}

// Nothing is sent here: the action waits until processSingleAction starts a Create activity, and
// its future is settled by completeOpened in onStreamOpened or by completeFailed in
// onErrorOccurred, matched by request id.
future<TSStream::OpenResult> TSStream::create(const std::string& uniqueName, const std::string& purpose,
                                              std::shared_ptr<ITSJsonObject> data, int ttl)
{
    TLLogLineHelper(this, TLLogLevel::info) << "Create: unique name: " << uniqueName << " purpose: " << purpose;
    rememberNames(uniqueName, purpose);
    CreateOperation operation(executors::Sync::get(), std::make_shared<TSStreamMetadata>(ttl), std::move(data));
    auto result = operation.get_future();
    addNewAction(createAction(std::move(operation), true));
    return result;
}

// An empty sidOrUniqueName is refused later, when processSingleAction returns false instead of
// starting a request.
future<TSStream::OpenResult> TSStream::open(const std::string& sidOrUniqueName, bool openOrCreate)
{
    TLLogLineHelper(this, TLLogLevel::info) << "Open: " << sidOrUniqueName;
    return queueOpen<OpenOperation>(sidOrUniqueName, openOrCreate);
}

std::string TSStream::getSid() const
{
    return sid();
}

std::string TSStream::getUniqueName() const
{
    return lockedUniqueName();
}

std::int64_t TSStream::getExpirationDate() const
{
    return lockedExpirationDate();
}

// A publish skips the action queue. Its future is settled through the promise in every path: null
// data (status 400), a stream not yet open, a start that throws, or the activity's own outcome.
future<TSOperationResult<std::string>> TSStream::publishMessage(std::shared_ptr<ITSJsonObject> data)
{
    TLLogLineHelper(this, TLLogLevel::info) << "API: publishMessage";
    auto promise = std::make_shared<TSPublishPromise>(_executor);
    auto result = promise->get_future();
    using Result = TSOperationResult<std::string>;
    if (!data) {
        promise->complete(Result::failed(TErrorInfo(400, 54251, "Message data may not be null")));
        return result;
    }
    std::string messagesUrl;
    std::shared_ptr<TSStreamMemory> memory;
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        messagesUrl = _messagesUrl;
        memory = _memory;
    }
    // _messagesUrl stays empty until onStreamOpened stores the links of a create or open answer.
    if (messagesUrl.empty()) {
        promise->complete(Result::failed(TErrorInfo(0, SyncError::INTERNAL, "Stream is not open")));
        return result;
    }
    // Started without the state lock: an activity that ends at once (the client shutting down)
    // reports on this thread.
    try {
        TSStreamActivity::Arguments args;
        args.url = std::move(messagesUrl);
        // Marks the data as in flight in the memory, so a remote event with the same data arriving
        // before the reply counts as maybe ours. Null means the data could not be serialized; the
        // mark ends when the handle's last holder releases it.
        args.inFlight = memory->publishing(data);
        args.data = std::move(data);
        args.promise = promise;
        // Weak, so the activity does not keep the stream alive. shared_from_this throws
        // std::bad_weak_ptr when no shared_ptr owns this stream, and the catch below turns that
        // into a rejected publish.
        std::weak_ptr<TSStream> self = shared_from_this();
        auto activity = std::make_shared<TSStreamActivity>(Kind::Publish, _activities->getContext(),
                                                           _activities->getObserver(),
                                                           _activities->generateNewRequestID(), std::move(self),
                                                           std::move(args));
        _activities->executeActivity(activity);
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::warning) << "publish could not start: " << e.what();
        promise->complete(Result::failed(rejectionError(e.what())));
    }
    return result;
}

future<TSOperationResult<void>> TSStream::setTtl(int ttl)
{
    TLLogLineHelper(this, TLLogLevel::info) << "API: setTtl: ttl: " << ttl;
    return queueSetTtl<SetTtlOperation>(std::make_shared<TSStreamMetadata>(ttl));
}

future<TSOperationResult<void>> TSStream::removeStream()
{
    TLLogLineHelper(this, TLLogLevel::info) << "API: removeStream";
    RemoveOperation operation(executors::Sync::get(), nullptr);
    auto result = operation.get_future();
    addNewAction(createAction(std::move(operation), true));
    return result;
}

void TSStream::subscribe()
{
    TSEntityBase::subscribe();
}

void TSStream::unsubscribe()
{
    TSEntityBase::unsubscribe();
}

// True means an activity was started for the action. False means it cannot run: an open with an
// empty name, a remove or setTtl while no url is known, or an unknown type. For example,
// removeStream on a never-opened stream finds _url empty and returns false.
bool TSStream::processSingleAction(std::shared_ptr<Action> action)
{
    // The state is copied under the state lock; the request starts without it, so that an
    // activity that ends at once (the client shutting down) cannot deadlock on it.
    std::string url;
    optional<std::string> uniqueName;
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        url = _url;
        uniqueName = _uniqueName;
    }
    TSStreamActivity::Arguments args;
    args.url = url;
    const auto type = action->operation->type;
    switch (type) {
    case StreamOperation::Create:
        args.uniqueName = uniqueName;
        // The static_casts in this switch rely on each operation's type tag naming its real class.
        args.metadata = static_cast<CreateOperation&>(*action->operation).metadata;
        startActivity<TSStreamActivity>(*_activities, *action, Kind::Create, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "create action id: " << action->requestId << ", name: '"
                                                << uniqueName;
        return true;
    case StreamOperation::Open: {
        args.sidOrUniqueName = std::get<0>(static_cast<OpenOperation&>(*action->operation).args);
        if (args.sidOrUniqueName.empty()) {
            return false;
        }
        const std::string name = args.sidOrUniqueName;
        startActivity<TSStreamActivity>(*_activities, *action, Kind::Open, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "open (" << type << ") action id: " << action->requestId
                                                << " id: " << name;
        return true;
    }
    case StreamOperation::Remove:
        if (url.empty()) {
            return false;
        }
        startActivity<TSStreamActivity>(*_activities, *action, Kind::Remove, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "remove action id: " << action->requestId << " uri: " << url;
        return true;
    case StreamOperation::SetTtl:
        if (url.empty()) {
            return false;
        }
        args.metadata = static_cast<SetTtlOperation&>(*action->operation).metadata;
        startActivity<TSStreamActivity>(*_activities, *action, Kind::SetTtl, std::move(args));
        TLLogLineHelper(this, TLLogLevel::info) << "update metadata action id: " << action->requestId
                                                << " uri: " << url;
        return true;
    default: return false;
    }
}

// completeFailed settles the action with this request id; observers hear the error only when that
// action has reportErrors set.
void TSStream::onErrorOccurred(int requestId, const TErrorInfo& error)
{
    completeFailed(requestId, error, [this, &error](Action& action) { publishFailure(action, error); });
}

void TSStream::publishFailure(const Action& action, const TErrorInfo& error)
{
    if (action.reportErrors) {
        publishEvent([error](std::shared_ptr<ITSStreamObserver> observer) { observer->onErrorOccurred(error); });
    }
}

// Called after a successful create or open. The memory is swapped only when the sid changes: a
// reopen of sid A keeps A's memory, while a first open, with _sid still empty, takes A's from the
// shared memories.
void TSStream::onStreamOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                              const std::string& url, const std::string& messagesUrl, std::int64_t expirationDate)
{
    TLLogLineHelper(this, TLLogLevel::info) << "opened sid: " << sid << " name: "
                                            << (uniqueName.has_value() ? *uniqueName : std::string());
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        _uniqueName = uniqueName;
        _url = url;
        if (_memories && sid != _sid) {
            _memory = _memories->of(sid);
        }
        _sid = sid;
        _messagesUrl = messagesUrl;
        _expirationDate = expirationDate;
    }
    TSEntityBase::subscribe();
    completeOpened<ITSStream, CreateOperation, OpenOperation>(requestId);
}

// The sid is marked stored before the announce. If this message's remote event comes in between,
// firstReport finds the sid stored, files it as maybe ours and announces it; the local announce
// then returns false, so observers hear the message once.
void TSStream::onMessagePublished(int, const std::string& messageSid, std::shared_ptr<ITSJsonObject> data,
                                  TSPublishPromise& promise)
{
    TLLogLineHelper(this, TLLogLevel::info) << "publish succeeded, SID: " << messageSid;
    memory()->stored(messageSid);
    announceMessage(true, std::make_shared<TSStreamMessage>(messageSid, std::move(data)));
    promise.complete(TSOperationResult<std::string>::succeeded(messageSid));
}

void TSStream::onStreamRemoved(int requestId)
{
    completeSucceeded<RemoveOperation>(requestId, "remove succeeded", [this] { announceRemoved(true); });
}

void TSStream::onMetadataUpdated(int requestId, std::int64_t expirationDate)
{
    // The date is stored before the future is settled, so a caller woken by it reads the new value
    // from getExpirationDate.
    storeExpirationDate(expirationDate);
    completeSucceeded<SetTtlOperation>(requestId, "metadata updated");
}

// A settled promise was already answered with a result or an error, so this error is neither
// announced nor set a second time.
void TSStream::onOutOfBandError(TSPublishPromise& promise, const TErrorInfo& error)
{
    if (promise.isCompleted()) {
        return;
    }
    TLLogLineHelper(this, TLLogLevel::warning) << "publish failed with error code " << error.code << ": "
                                               << error.message;
    publishEvent([error](std::shared_ptr<ITSStreamObserver> observer) { observer->onErrorOccurred(error); });
    promise.complete(TSOperationResult<std::string>::failed(error));
}

std::shared_ptr<TSStreamMemory> TSStream::memory() const
{
    std::lock_guard<std::mutex> lock(_stateMutex);
    return _memory;
}

std::string TSStream::sid() const
{
    return lockedSid();
}

void TSStream::onSubscriptionUpdated(TSSubscriptionState state)
{
    publishEvent([state](std::shared_ptr<ITSStreamObserver> observer) { observer->onSubscriptionChanged(state); });
}

void TSStream::onRemoteEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event, bool)
{
    TLLogLineHelper(this, TLLogLevel::info) << "Notification arrived: " << eventType;
    if (eventType == "stream_message_published") {
        // A malformed event throws to the subscription manager, which delivered it.
        const JsonHelper json(std::move(event));
        // message_data is taken first with takeSoleObjectMember, with getObject as the fallback
        // when that yields nothing.
        auto data = takeSoleObjectMember(json.object(), "message_data");
        if (!data) {
            data = json.getObject("message_data");
        }
        announceMessage(false, std::make_shared<TSStreamMessage>(json.get<std::string>("message_sid"), std::move(data)));
    } else if (eventType == "stream_removed") {
        announceRemoved(false);
    } else {
        TLLogLineHelper(this, TLLogLevel::warning) << "onRemoteEvent: Event of unknown type arrived: " << eventType;
    }
}

void TSStream::onSubscriptionError(const TErrorInfo& error)
{
    // A 404 from the subscription counts as the stream being gone and is reported as a remote
    // removal, not as an error.
    if (error.status == 404) {
        announceRemoved(false);
    } else {
        publishEvent([error](std::shared_ptr<ITSStreamObserver> observer) { observer->onErrorOccurred(error); });
    }
}

// The memory is captured at the moment of the announce. firstReport is true only for the first
// report of a sid, whether the local reply or the remote event comes first, so a message heard
// both ways reaches observers once.
void TSStream::announceMessage(bool local, std::shared_ptr<const ITSStreamMessage> message)
{
    publishIf([heard = memory(), local, message] { return heard->firstReport(local, *message); },
              [local, message](std::shared_ptr<ITSStreamObserver> observer) {
                  observer->onMessagePublished(TSEventContext{local}, message);
              });
}

// local is true after this client's own remove succeeded, and false for a remote stream_removed
// event or a subscription 404.
void TSStream::announceRemoved(bool local)
{
    publishRemoval([local](std::shared_ptr<ITSStreamObserver> observer) { observer->onRemoved(TSEventContext{local}); });
}

}  // namespace lumo
