#include "Sync/TSStream.h"

#include <algorithm>
#include <stdexcept>

#include "Sync/JsonHelper.h"
#include "Sync/SyncErrors.h"

namespace lumo {

using Kind = TSStreamActivity::Kind;

TSStream::TSStream(std::shared_ptr<ITSEntityLifetimeObserver> registry, std::shared_ptr<ITSActivityExecutor> activities,
                   std::weak_ptr<ITSSubscriptions> subscriptions, executors::Asio executor,
                   std::weak_ptr<ITSStreamObserver> observer)
    : TSEntityBase(std::move(registry), std::move(subscriptions), std::move(executor)),
      TSListenable(std::move(observer)), TLLoggable("SyncStream"), _activities(std::move(activities))
{
    TLLogLineHelper(this, TLLogLevel::info) << "constructed";
}

TSStream::~TSStream()
{
    TLLogLineHelper(this, TLLogLevel::info) << "destructed";
    std::lock_guard<std::recursive_mutex> lock(_actionsMutex);
    rejectAllLocked(rejectionError("Stream is destroyed"));
}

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
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        messagesUrl = _messagesUrl;
    }
    if (messagesUrl.empty()) {
        promise->complete(Result::failed(TErrorInfo(0, SyncError::INTERNAL, "Stream is not open")));
        return result;
    }
    // Started without the state lock: an activity that ends at once (the client shutting down)
    // reports on this thread.
    try {
        TSStreamActivity::Arguments args;
        args.url = std::move(messagesUrl);
        args.inFlight = _heardMessages->publishing(data);
        args.data = std::move(data);
        args.promise = promise;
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

void TSStream::onErrorOccurred(int requestId, const TErrorInfo& error)
{
    completeFailed(requestId, error, [this, &error](Action& action) {
        if (action.reportErrors) {
            publishEvent([error](std::shared_ptr<ITSStreamObserver> observer) { observer->onErrorOccurred(error); });
        }
    });
}

void TSStream::onStreamOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                              const std::string& url, const std::string& messagesUrl, std::int64_t expirationDate)
{
    TLLogLineHelper(this, TLLogLevel::info) << "opened sid: " << sid << " name: "
                                            << (uniqueName.has_value() ? *uniqueName : std::string());
    {
        std::lock_guard<std::mutex> lock(_stateMutex);
        _sid = sid;
        _uniqueName = uniqueName;
        _url = url;
        _messagesUrl = messagesUrl;
        _expirationDate = expirationDate;
    }
    TSEntityBase::subscribe();
    completeOpened<ITSStream, CreateOperation, OpenOperation>(requestId);
}

void TSStream::onMessagePublished(int, const std::string& messageSid, std::shared_ptr<ITSJsonObject> data,
                                  TSPublishPromise& promise)
{
    TLLogLineHelper(this, TLLogLevel::info) << "publish succeeded, SID: " << messageSid;
    _heardMessages->stored(messageSid);
    announceMessage(true, std::make_shared<TSStreamMessage>(messageSid, std::move(data)));
    promise.complete(TSOperationResult<std::string>::succeeded(messageSid));
}

void TSStream::onStreamRemoved(int requestId)
{
    completeSucceeded<RemoveOperation>(requestId, "remove succeeded", [this] { announceRemoved(true); });
}

void TSStream::onMetadataUpdated(int requestId, std::int64_t expirationDate)
{
    storeExpirationDate(expirationDate);
    completeSucceeded<SetTtlOperation>(requestId, "metadata updated");
}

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
    if (error.status == 404) {
        announceRemoved(false);
    } else {
        publishEvent([error](std::shared_ptr<ITSStreamObserver> observer) { observer->onErrorOccurred(error); });
    }
}

namespace {

/// What tells a message's data from other data: a hash of its text; none when it has no text.
optional<std::size_t> dataHash(const std::shared_ptr<ITSJsonObject>& data)
{
    try {
        if (data) {
            return std::hash<std::string>{}(data->serialize());
        }
    } catch (const std::exception&) {
        // Such data cannot be sent: no message of it can come.
    }
    return {};
}

}  // namespace

std::shared_ptr<void> TSStream::HeardMessages::publishing(std::shared_ptr<ITSJsonObject> data)
{
    const auto hash = dataHash(data);
    if (!hash) {
        return nullptr;
    }
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        number = ++_begun;
        _inFlight.emplace(number, *hash);
    }
    // Holds the memory, not the stream: a request may end after its stream.
    return std::shared_ptr<void>(nullptr, [self = shared_from_this(), number](void*) { self->ended(number); });
}

void TSStream::HeardMessages::stored(const std::string& sid)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stored.insert(sid);
}

void TSStream::HeardMessages::ended(std::uint64_t publish)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _inFlight.erase(publish);
}

bool TSStream::HeardMessages::firstReport(bool local, const ITSStreamMessage& message)
{
    const auto sid = message.getSid();
    std::lock_guard<std::mutex> lock(_mutex);
    settleMaybeOurs();
    // Once both reports of ours have come, only a repeated delivery can still come: the message is
    // kept with the others' for as long as they are.
    if (local) {
        _stored.erase(sid);
        if (_maybeOurs.forget(sid)) {
            _others.remember(sid);
            return false;
        }
        if (_toldOurs.contains(sid) || _others.contains(sid)) {
            return false;
        }
        _toldOurs.remember(sid);
        return true;
    }
    if (_toldOurs.forget(sid)) {
        _others.remember(sid);
        return false;
    }
    if (_maybeOurs.contains(sid) || _others.contains(sid)) {
        return false;
    }
    bool maybeOurs = _stored.count(sid) > 0;
    if (!maybeOurs && !_inFlight.empty()) {
        const auto hash = dataHash(message.getData());
        maybeOurs = hash && std::any_of(_inFlight.begin(), _inFlight.end(),
                                        [&](const auto& publish) { return publish.second == *hash; });
    }
    (maybeOurs ? _maybeOurs : _others).remember(sid, _begun);
    return true;
}

void TSStream::HeardMessages::settleMaybeOurs()
{
    // An event may be a publish's that was in flight when it came: one numbered up to the last
    // begun by then.
    const auto firstInFlight = _inFlight.empty() ? _begun + 1 : _inFlight.begin()->first;
    while (!_maybeOurs.empty()) {
        const auto oldest = _maybeOurs.oldest();
        if (oldest.second >= firstInFlight || _stored.count(oldest.first) > 0) {
            return;
        }
        _maybeOurs.forgetOldest();
        _others.remember(oldest.first);
    }
}

void TSStream::HeardMessages::Sids::remember(const std::string& sid, std::uint64_t lastBegun)
{
    if (!_sids.insert(sid).second) {
        return;
    }
    if (_order.size() == REMEMBERED_MESSAGES) {
        forgetOldest();
    }
    _order.emplace_back(sid, lastBegun);
}

bool TSStream::HeardMessages::Sids::forget(const std::string& sid)
{
    if (_sids.erase(sid) == 0) {
        return false;
    }
    _order.erase(std::find_if(_order.begin(), _order.end(), [&](const auto& heard) { return heard.first == sid; }));
    return true;
}

void TSStream::HeardMessages::Sids::forgetOldest()
{
    _sids.erase(_order.front().first);
    _order.pop_front();
}

void TSStream::announceMessage(bool local, std::shared_ptr<const ITSStreamMessage> message)
{
    publishIf([heard = _heardMessages, local, message] { return heard->firstReport(local, *message); },
              [local, message](std::shared_ptr<ITSStreamObserver> observer) {
                  observer->onMessagePublished(TSEventContext{local}, message);
              });
}

void TSStream::announceRemoved(bool local)
{
    publishRemoval([local](std::shared_ptr<ITSStreamObserver> observer) { observer->onRemoved(TSEventContext{local}); });
}

}  // namespace lumo
