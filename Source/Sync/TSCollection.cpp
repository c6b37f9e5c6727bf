/*
 * Drives list and map collections on the client. Public setters queue insert or update operations,
 * and keyed writes are squashed into a queued write for the same key. processSingleAction later
 * turns each queued action into one network activity, using URLs copied under the state lock.
 * onRemoteEvent applies service events to the item cache and tells observers, skipping item and
 * context events that are not newer than the state the collection was opened at. addConflict
 * reworks an action the service refused with 409. One template serves both kinds through `Kind`,
 * instantiated here for ListKind and MapKind; map-only paths are chosen at compile time with
 * `Kind::isMap`.
 */
#include "Sync/TSCollection.h"

namespace lumo {

namespace {

/// The JSON object member `key` of an event; throws the reader's texts.
std::shared_ptr<ITSJsonObject> eventObject(const JsonHelper& json, const std::string& key)
{
    // A member that takeSoleObjectMember returns is used as it is; `key` is looked up directly
    // only when that call yields nothing.
    if (auto taken = takeSoleObjectMember(json.object(), key)) {
        return taken;
    }
    const auto value = json.object()->get(key);
    // A missing member throws std::logic_error. onRemoteEvent catches it and drops the whole
    // event.
    if (!value) {
        throw std::logic_error("No such key in given object: " + key);
    }
    std::shared_ptr<ITSJsonObject> out;
    // A failed `get` and a null object both count as a wrong type, so this function never returns
    // null.
    if (!value->get(out) || !out) {
        throw std::logic_error("Incorrect value type for key: " + key);
    }
    return out;
}

}  // namespace

// Turns one queued action into one submitted activity. It returns true when an activity was handed
// to `submit`; for updates and mutations it returns whatever `submit` returns. It returns false
// when nothing was sent: a needed URL or name is empty, the type is unknown, or a mutation was
// settled or rejected here without a request.
template <typename Kind>
bool TSCollection<Kind>::processSingleAction(std::shared_ptr<Action> action)
{
    // Copied under the state lock; the mutator and the request start run without it, so a
    // mutator that reads the object's identity cannot deadlock.
    std::string url, itemsUrl, contextUrl;
    optional<std::string> uniqueName, purpose, revision;
    {
        std::lock_guard<std::mutex> lock(this->_stateMutex);
        url = this->_url;
        itemsUrl = _itemsUrl;
        contextUrl = _contextUrl;
        uniqueName = this->_uniqueName;
        purpose = this->_purpose;
        revision = _revision;
    }
    constexpr TSObjectType objectType = Kind::objectType;
    auto& operation = *action->operation;
    const auto type = operation.type;
    // The first switch handles operations that need no items URL. Every other type breaks out to
    // the `itemsUrl` check below.
    switch (type) {
    case CollectionOperation::Create: {
        auto& op = static_cast<CreateOp&>(operation);
        // Create needs no URL of its own: the activity posts to the service path for `objectType`.
        submit<TSCollectionCreateActivity>(*action, objectType, uniqueName, purpose, std::get<0>(op.args), op.metadata);
        TLLogLineHelper(this, TLLogLevel::info) << "create action id: " << action->requestId << ", name: '"
                                                << uniqueName << "', purpose: " << purpose;
        return true;
    }
    case CollectionOperation::Open: {
        auto& op = static_cast<OpenOp&>(operation);
        const std::string name = std::get<0>(op.args);
        // Open is refused only for an empty name. The strategy is passed on, and Prefetch asks for
        // the items along with the collection.
        if (name.empty()) {
            return false;
        }
        submit<TSCollectionOpenActivity>(*action, objectType, name, std::get<1>(op.args));
        TLLogLineHelper(this, TLLogLevel::info) << "open (" << type << ") action id: " << action->requestId
                                                << " id: " << name;
        return true;
    }
    case CollectionOperation::Remove:
        // Remove and SetTtl act on the collection URL copied above, and nothing is sent when it is
        // empty.
        if (url.empty()) {
            return false;
        }
        // The revision is only logged: the remove request carries no If-Match header.
        submit<TSCollectionRemoveActivity>(*action, url);
        TLLogLineHelper(this, TLLogLevel::info) << "remove action id: " << action->requestId << " uri: " << url
                                                << " rev: " << revision;
        return true;
    case CollectionOperation::SetTtl:
        if (url.empty()) {
            return false;
        }
        submit<TSCollectionMetadataUpdateActivity>(*action, url, static_cast<SetTtlOp&>(operation).metadata);
        TLLogLineHelper(this, TLLogLevel::info) << "update metadata action id: " << action->requestId
                                                << " uri: " << url << " rev: " << revision;
        return true;
    case CollectionOperation::UpdateItem: {
        // Its location was fixed when it was queued (or named by the service).
        auto& op = static_cast<UpdateOp&>(operation);
        // This item write does not need `itemsUrl`: args[0] is the full item URL and args[3] the
        // revision for If-Match, if any. submit's own result is returned.
        const Key key = std::get<1>(op.args);
        return submit<TSCollectionItemUpdateActivity>(*action, std::get<0>(op.args), TSCacheKey<Key>::idOf(key),
                                                      std::get<2>(op.args), op.metadata, std::get<3>(op.args));
    }
    case CollectionOperation::FetchContext:
        // Context operations use the context URL and are refused when it is empty.
        if (contextUrl.empty()) {
            return false;
        }
        submit<TSCollectionContextFetchActivity>(*action, objectType, contextUrl);
        TLLogLineHelper(this, TLLogLevel::info) << "context fetch id: " << action->requestId << " url: " << contextUrl;
        return true;
    case CollectionOperation::UpdateContext: {
        if (contextUrl.empty()) {
            return false;
        }
        auto& op = static_cast<UpdateContextOp&>(operation);
        // `expected` is sent as If-Match. Without it the update is unconditional and the log shows
        // "undefined".
        const auto expected = std::get<1>(op.args);
        submit<TSCollectionContextUpdateActivity>(*action, objectType, contextUrl, std::get<0>(op.args), expected);
        TLLogLineHelper(this, TLLogLevel::info) << "context update id: " << action->requestId << " url: " << contextUrl
                                                << " revision: " << expected.value_or(std::string("undefined"));
        return true;
    }
    default: break;
    }

    // Every operation below addresses items, so an empty items URL refuses all of them, including
    // an unknown type.
    if (itemsUrl.empty()) {
        return false;
    }
    // Appends the key's text to the items URL as one path segment; for a key whose text is "7" the
    // result is the items URL followed by /7.
    const auto location = [&itemsUrl](const Key& key) {
        return TSUri(itemsUrl).addPathSegment(Kind::text(key)).getUri();
    };
    switch (type) {
    case CollectionOperation::GetItem: {
        const Key key = std::get<0>(static_cast<GetItemOp&>(operation).args);
        // The cache watches the key for removal before the query goes out, as RemoveItem does
        // below.
        _cache->watchForRemoval(key);
        submit<TSCollectionItemQueryActivity>(*action, objectType, itemsUrl, TSCacheKey<Key>::idOf(key));
        TLLogLineHelper(this, TLLogLevel::info) << "query single item id: " << action->requestId << Kind::keyLabel
                                                << Kind::text(key);
        return true;
    }
    case CollectionOperation::InsertItem: {
        auto& op = static_cast<InsertOp&>(operation);
        const auto& key = std::get<0>(op.args);
        // A keyless insert carries an empty TSItemId, so the write body gets neither an index nor
        // a key.
        const TSItemId id = key ? TSCacheKey<Key>::idOf(*key) : TSItemId{};
        submit<TSCollectionInsertActivity>(*action, objectType, itemsUrl, id, std::get<1>(op.args), op.metadata);
        TLLogLineHelper(this, TLLogLevel::info) << "add item id: " << action->requestId
                                                << (key ? Kind::keyLabel + Kind::text(*key) : std::string());
        return true;
    }
    case CollectionOperation::RemoveItem: {
        const Key key = std::get<0>(static_cast<RemoveItemOp&>(operation).args);
        _cache->watchForRemoval(key);
        // With a cached state, its revision becomes the If-Match condition of the delete. With
        // none, the delete is unconditional.
        const auto cached = _cache->get(key);
        submit<TSCollectionItemRemoveActivity>(*action, TSCacheKey<Key>::idOf(key), location(key),
                                               cached ? optional<std::string>((*cached)->revision)
                                                      : optional<std::string>());
        TLLogLineHelper(this, TLLogLevel::info) << "remove item id: " << action->requestId << Kind::keyLabel
                                                << Kind::text(key);
        return true;
    }
    case CollectionOperation::MutateItem: {
        auto& op = static_cast<MutateOp&>(operation);
        const Key key = std::get<0>(op.args);
        const auto mutator = std::get<1>(op.args);
        // A missing mutator returns false without settling the operation.
        if (!mutator) {
            return false;
        }
        // Asked before the cache: whatever ends the doubt has stored its state there first.
        const bool olderThanOwn = olderThanOwnWrite(key);
        if (const auto cached = _cache->get(key)) {
            const auto entity = *cached;
            // When isOwnUnansweredWrite matches args[3] against the cached data, the operation
            // succeeds with the cached item and no request goes out.
            if (isOwnUnansweredWrite(std::get<3>(op.args), entity->data)) {
                op.settle(ItemResult::succeeded(Kind::makeItem(key, entity->data, entity->expirationDate)));
                return false;
            }
            // mutationToSend decides what to send from the mutator's result, the cached data and
            // `olderThanOwn`. A null result means there is nothing to write, and the caller gets
            // the cached item as a success.
            auto data = mutationToSend(mutator->onApplied(entity->data), entity->data, olderThanOwn);
            if (!data) {
                op.settle(ItemResult::succeeded(Kind::makeItem(key, entity->data, entity->expirationDate)));
                return false;
            }
            // The cached revision is the If-Match condition. A 412 answer comes back through
            // onMutationNeedsRetry or onMutationConflictAfterLostReply.
            return submit<TSCollectionItemMutateActivity>(*action, location(key), TSCacheKey<Key>::idOf(key),
                                                          std::move(data), op.metadata,
                                                          optional<std::string>(entity->revision));
        }
        // With no cached state, a list mutation is rejected with 404. A map applies the mutator to
        // null and inserts the result under the key.
        if constexpr (!Kind::isMap) {
            op.reject(TErrorInfo(404, 54151, "Item with given index does not exist"));
            return false;
        } else {
            auto data = mutator->onApplied(nullptr);
            if (!data) {
                op.reject(TErrorInfo(404, 54201, "Cannot apply current data mutator to non-existing item"));
                return false;
            }
            return submit<TSCollectionInsertActivity>(*action, objectType, itemsUrl, TSCacheKey<Key>::idOf(key),
                                                      std::move(data), op.metadata);
        }
    }
    case CollectionOperation::QueryItems: {
        auto& op = static_cast<QueryOp&>(operation);
        const auto order = std::get<0>(op.args);
        const auto& start = std::get<1>(op.args);
        // With a start key, the page begins at that key, inclusive unless args[2] holds false.
        // Without one, no bounds are sent.
        if (start) {
            submit<TSCollectionItemQueryActivity>(*action, objectType, itemsUrl, order, TSCacheKey<Key>::idOf(*start),
                                                  std::get<2>(op.args).value_or(true));
            TLLogLineHelper(this, TLLogLevel::info) << "query page id: " << action->requestId << " from"
                                                    << Kind::keyLabel << Kind::text(*start);
        } else {
            submit<TSCollectionItemQueryActivity>(*action, objectType, itemsUrl, order);
            TLLogLineHelper(this, TLLogLevel::info) << "query page id: " << action->requestId;
        }
        return true;
    }
    case CollectionOperation::SetItemTtl: {
        auto& op = static_cast<SetItemTtlOp&>(operation);
        const Key key = std::get<0>(op.args);
        // Item metadata goes to the item URL built from the key, with no revision condition.
        submit<TSCollectionItemUpdateMetadataActivity>(*action, TSCacheKey<Key>::idOf(key), location(key), op.metadata);
        TLLogLineHelper(this, TLLogLevel::info) << "update item metadata id: " << action->requestId << Kind::keyLabel
                                                << Kind::text(key);
        return true;
    }
    default: return false;
    }
}

// Applies one service event. Every field is parsed first, then the cache is updated under its
// lock, noteState records the state, and observers are told through publishItem or another publish
// call. `advanceLastEventId` decides whether the event's id may raise the last seen id.
template <typename Kind>
void TSCollection<Kind>::onRemoteEvent(const std::string& eventType, Json event, bool advanceLastEventId)
{
    // `none` marks a parsed event that is not newer than the opened state. `unknown` marks an
    // event type this kind does not handle, which is only logged.
    enum class Change
    {
        added,
        updated,
        removed,
        collectionRemoved,
        context,
        unknown,
        none,
    };
    // Every field is read before anything changes: a malformed event changes nothing.
    Change change = Change::unknown;
    std::int32_t eventId = 0;
    Key key{};
    std::string revision;
    Json data;
    try {
        const JsonHelper json(std::move(event));
        // The id is read before the type is checked, so an event without an id is dropped even
        // when its type is unknown.
        eventId = json.get<int>("id");
        if (eventType == Kind::itemAdded || eventType == Kind::itemUpdated) {
            change = eventType == Kind::itemAdded ? Change::added : Change::updated;
            key = Kind::readKey(json);
            revision = json.get<std::string>("item_revision");
            // These two values are not kept. Reading them only makes an event that lacks them
            // throw and be dropped.
            json.get<std::string>(Kind::revisionField);
            json.get<std::string>("item_url");
            data = eventObject(json, "item_data");
        } else if (eventType == Kind::itemRemoved) {
            change = Change::removed;
            key = Kind::readKey(json);
            data = eventObject(json, "item_data");
        } else if (eventType == Kind::removed) {
            change = Change::collectionRemoved;
        } else if (eventType == Kind::contextUpdated) {
            change = Change::context;
            revision = json.get<std::string>(Kind::revisionField);
            data = eventObject(json, "context_data");
        }
    } catch (const std::logic_error& e) {
        // A malformed event returns here, before raiseLastEventId, so its id never advances the
        // last event id.
        TLLogLineHelper(this, TLLogLevel::error) << "Failed to process remote event: " << e.what();
        return;
    }

    // The cache keeps the newest state it has seen; the observers hear every event newer than
    // the last one they were told of about the same item, even one whose state the cache refuses
    // because a read brought in a newer one first. Such an event is told with its own data. Which
    // events are news is asked when the observers are about to hear them (`publishItem`).
    const std::string owner = sid();
    // Only item and context events are compared with `_openedAt`; a collection removal is applied
    // whatever its id. For example, with the collection opened at 40, event 40 is ignored and
    // event 41 is applied.
    if (change != Change::collectionRemoved && change != Change::unknown && eventId <= _openedAt.load()) {
        TLLogLineHelper(this, TLLogLevel::info) << "event " << eventId << " is older than the state opened at "
                                                << _openedAt.load() << ", ignored: " << eventType;
        change = Change::none;
    }
    switch (change) {
    case Change::added: {
        auto entity = std::make_shared<CachedEntity>(owner, data, revision, eventId, 0);
        {
            const auto lock = _cache->lock();
            // The cache lock covers only the store; noteState and publishItem run after it is
            // released.
            storeAddedInternal(key, entity, true);
        }
        noteState(key, data, false);
        publishItem(key, eventId, [item = Kind::makeItem(key, data, 0)](std::shared_ptr<Observer> observer) {
            observer->onItemAdded(TSEventContext{false}, item);
        });
        break;
    }
    case Change::updated: {
        // The state before is known only when this event replaces it.
        std::shared_ptr<const ITSJsonObject> previousData;
        {
            const auto lock = _cache->lock();
            const auto* entry = _cache->findInternal(key);
            // The previous data is read before updateInternal can replace it, and only a live
            // entity counts. If the cache refuses the update, observers get null as the previous
            // data.
            const auto previous = entry && entry->entity && entry->entity->isLive() ? entry->entity->data : nullptr;
            if (_cache->updateInternal(key, std::make_shared<CachedEntity>(owner, data, revision, eventId, 0), true)) {
                previousData = previous;
            }
        }
        noteState(key, data, false);
        publishItem(key, eventId, [item = Kind::makeItem(key, data, 0), previousData](std::shared_ptr<Observer> observer) {
            observer->onItemUpdated(TSEventContext{false}, item, previousData);
        });
        break;
    }
    case Change::removed:
        // A removal older than a cached state leaves that state: the removal was overtaken.
        _cache->remove(key, eventId);
        // publishItemRemoved is called whatever `remove` did, with the item data the event
        // carried.
        publishItemRemoved(false, key, eventId, data);
        break;
    case Change::collectionRemoved: publishCollectionRemoved(false); break;
    case Change::context: {
        std::shared_ptr<const ITSJsonObject> previousData;
        {
            const auto lock = _cache->lock();
            const auto previous = _cache->getInternal();
            // The same rule as for an item update applies: previous context data is passed on only
            // when this event's state was accepted.
            if (_cache->updateInternal(std::make_shared<CachedEntity>(owner, data, revision, eventId, 0), true)) {
                previousData = previous ? previous->data : nullptr;
            }
        }
        publishContextUpdated(false, eventId, data, previousData);
        break;
    }
    case Change::unknown: TLLogLineHelper(this, TLLogLevel::warning) << Kind::unknownEvent << eventType; break;
    case Change::none: break;
    }
    // This is raised for ignored and unknown events too, but never for malformed ones, which
    // returned above.
    if (advanceLastEventId) {
        raiseLastEventId(eventId);
    }
}

// Handles a 409 for an insert or a mutation. A list fails the request with the 409 error and
// publishes it when the action reports errors. A map replaces the action with follow-up actions
// built by the lambda, and hands the old action and its replacements to carryOnCall.
template <typename Kind>
void TSCollection<Kind>::addConflict(int requestId, const std::string& itemUrl, Json unansweredWrite)
{
    const TErrorInfo exists(409, 0, "Resource with given name or index exists already");
    if constexpr (!Kind::isMap) {
        // The service picks list indexes: nothing to retry.
        (void)itemUrl;
        (void)unansweredWrite;
        this->completeFailed(requestId, exists, [this, &exists](Action& action) {
            if (action.reportErrors) {
                publishError(exists);
            }
        });
    } else {
        this->replaceAction(requestId, [this, &itemUrl, &exists, &unansweredWrite](Action& conflicted) {
            ActionReplaceHelper replacements;
            // An attempt that went unanswered may have made the item: whatever carries on the
            // call carries that attempt too.
            const bool afterUnansweredAttempt = unansweredWrite != nullptr;
            if (conflicted.operation->type == CollectionOperation::InsertItem) {
                // The key exists on the service: write it unconditionally at the URL it named.
                auto& insert = static_cast<InsertOp&>(*conflicted.operation);
                // The key falls back to a default Key when the insert had none. The empty revision
                // makes this update unconditional.
                UpdateOp update(this->_executor, insert.metadata, itemUrl, std::get<0>(insert.args).value_or(Key()),
                                std::get<1>(insert.args), optional<std::string>());
                // The insert's callers now wait on the update's result.
                update.replaceCallers(insert);
                replacements.push_back(this->createAction(std::move(update), conflicted.reportErrors));
            } else if (conflicted.operation->type == CollectionOperation::MutateItem) {
                auto& old = static_cast<MutateOp&>(*conflicted.operation);
                // When retryAllowed refuses, no replacement is made for the mutation.
                if (retryAllowed(conflicted, old, exists)) {
                    auto again = rerun(old, std::move(unansweredWrite));
                    if (afterUnansweredAttempt) {
                        // After a lost answer, readBefore's action is pushed ahead of the rerun,
                        // so it comes first among the replacements.
                        replacements.push_back(readBefore(std::get<0>(old.args), again));
                    }
                    replacements.push_back(std::move(again));
                }
            } else {
                TLLogLineHelper(this, TLLogLevel::error) << "Unexpected operation code: " << conflicted.operation->type;
                // No other type has conflict handling; it is rejected with an internal error.
                conflicted.operation->reject(TErrorInfo(0, SyncError::INTERNAL, "Unexpected operation"));
            }
            Base::carryOnCall(conflicted, replacements, afterUnansweredAttempt);
            return replacements;
        });
    }
}

// Queues a keyed write and returns the future of its result. With `insert` it queues an InsertOp
// that names the key. Otherwise it queues an UpdateOp aimed at itemLocation(key) with no revision,
// so the write is unconditional. Each is offered to addOrSquashAction with a rule that lets it
// absorb a queued write for the same key.
template <typename Kind>
future<typename TSCollection<Kind>::ItemResult> TSCollection<Kind>::queueSetItem(KeyArg key, Json data,
                                                                                std::shared_ptr<TSObjectMetadata> metadata,
                                                                                bool insert)
{
    if (insert) {
        InsertOp operation(this->_executor, std::move(metadata), optional<Key>(key), std::move(data));
        auto result = operation.get_future();
        // When checkAddressable refuses, no action is queued and the future is returned as it
        // stands.
        if (!checkAddressable(key, operation)) {
            return result;
        }
        this->addOrSquashAction(this->createAction(std::move(operation), true), [](Action& queued, Action& incoming) {
            // Only a queued insert with an equal key is absorbed. merge takes the older insert
            // into the newer, which then stands for both. Inserts without a key never match.
            if (queued.operation->type != CollectionOperation::InsertItem) {
                return false;
            }
            auto& older = static_cast<InsertOp&>(*queued.operation);
            auto& newer = static_cast<InsertOp&>(*incoming.operation);
            if (!(std::get<0>(older.args) && std::get<0>(newer.args) && *std::get<0>(older.args) == *std::get<0>(newer.args))) {
                return false;
            }
            newer.merge(older);
            return true;
        });
        return result;
    }
    std::string location;
    try {
        // itemLocation may throw. The error text becomes the rejection of a throwaway UpdateOp, so
        // the caller still gets a future.
        location = itemLocation(key);
    } catch (const std::exception& e) {
        UpdateOp refused(this->_executor, nullptr, std::string(), key, nullptr, optional<std::string>());
        auto result = refused.get_future();
        refused.reject(this->rejectionError(e.what()));
        return result;
    }
    UpdateOp operation(this->_executor, std::move(metadata), location, key, std::move(data), optional<std::string>());
    auto result = operation.get_future();
    this->addOrSquashAction(this->createAction(std::move(operation), true), [](Action& queued, Action& incoming) {
        auto& newer = static_cast<UpdateOp&>(*incoming.operation);
        // An update keeps its key second, after its URL, while a mutation keeps its key first.
        const Key& key = std::get<1>(newer.args);
        // A newer update absorbs a queued update or mutation for the same key by merging it in;
        // any other queued action is left alone.
        if (queued.operation->type == CollectionOperation::UpdateItem) {
            auto& older = static_cast<UpdateOp&>(*queued.operation);
            if (std::get<1>(older.args) == key) {
                newer.merge(older);
                return true;
            }
        } else if (queued.operation->type == CollectionOperation::MutateItem) {
            auto& older = static_cast<MutateOp&>(*queued.operation);
            if (std::get<0>(older.args) == key) {
                newer.merge(older);
                return true;
            }
        }
        return false;
    });
    return result;
}

template <typename Kind>
future<typename TSCollection<Kind>::ItemResult> TSCollection<Kind>::queueInsert(Json data,
                                                                               std::shared_ptr<TSObjectMetadata> metadata)
{
    // A keyless insert goes through addNewAction, since without a key there is nothing to squash
    // it with.
    InsertOp operation(this->_executor, std::move(metadata), optional<Key>(), std::move(data));
    auto result = operation.get_future();
    this->addNewAction(this->createAction(std::move(operation), true));
    return result;
}

// The template members are defined only in this file, so both kinds are instantiated here.
template class TSCollection<ListKind>;
template class TSCollection<MapKind>;

namespace {

// Returns a future that already holds a failed result, for arguments refused before anything is
// queued.
template <typename Result>
future<Result> failedAtOnce(SharedExecutor executor, const TErrorInfo& error)
{
    promise<Result, std::exception_ptr> answer(std::move(executor));
    auto result = answer.get_future();
    answer.set_value(Result::failed(error));
    return result;
}

}  // namespace

future<TSList::ItemResult> TSList::addItem(std::shared_ptr<ITSJsonObject> data,
                                           std::shared_ptr<TSListItemMetadata> metadata)
{
    // Null data fails at once and nothing is queued.
    if (!data) {
        return failedAtOnce<ItemResult>(_executor, TErrorInfo(400, 54156, "Item data may not be null"));
    }
    return queueInsert(std::move(data), std::move(metadata));
}

future<TSList::ItemResult> TSList::setItem(long long index, std::shared_ptr<ITSJsonObject> data,
                                           std::shared_ptr<TSListItemMetadata> metadata)
{
    if (!data) {
        return failedAtOnce<ItemResult>(_executor, TErrorInfo(400, 54156, "Item data may not be null"));
    }
    // A list set always passes insert as false, so it queues an update to the index's item URL.
    return queueSetItem(index, std::move(data), std::move(metadata), false);
}

future<TSMap::ItemResult> TSMap::setItem(const std::string& key, std::shared_ptr<ITSJsonObject> data,
                                         std::shared_ptr<TSMapItemMetadata> metadata)
{
    // The cache lookup is skipped for an empty key, which is refused just below. A key not in the
    // cache is sent as an insert; if the service already has it, the 409 reaches addConflict,
    // which turns it into an unconditional update at the URL the service named.
    const bool cached = key.empty() ? false : cache()->get(key).has_value();
    if (key.empty()) {
        return failedAtOnce<ItemResult>(_executor, TErrorInfo(400, 54209, "Item key may not be empty"));
    }
    if (!data) {
        return failedAtOnce<ItemResult>(_executor, TErrorInfo(400, 54206, "Item value may not be null"));
    }
    return queueSetItem(key, std::move(data), std::move(metadata), !cached);
}

}  // namespace lumo
