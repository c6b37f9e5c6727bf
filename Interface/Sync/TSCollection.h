#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "Common/Log.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/ITSClient.h"
#include "Sync/ITSCollection.h"
#include "Sync/JsonHelper.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSCollectionActivity.h"
#include "Sync/TSEntityBase.h"
#include "Sync/TSEntityCache.h"
#include "Sync/TSItemResolution.h"
#include "Sync/TSIterator.h"
#include "Sync/TSListenable.h"
#include "Sync/TSPaginator.h"
#include "Sync/TSUri.h"

namespace lumo {

/// The queued operations of a list or map.
class CollectionOperation
{
public:
    enum Operation : std::int32_t
    {
        Create = 1,
        Open = 2,
        Remove = 3,
        GetItem = 4,
        InsertItem = 5,
        RemoveItem = 6,
        UpdateItem = 7,
        MutateItem = 8,
        QueryItems = 10,
        FetchContext = 11,
        UpdateContext = 12,
        SetTtl = 14,
        SetItemTtl = 15,
    };

    virtual ~CollectionOperation() = default;
    virtual void reject(const TErrorInfo& error) = 0;

    std::int32_t type = 0;
};
using ListOperation = CollectionOperation;
using MapOperation = CollectionOperation;

/// What tells a list from a map: key type, handle, items, texts and event names.
struct ListKind
{
    using Key = long long;
    using KeyArg = long long;
    using QueryKey = std::int64_t;
    using Handle = ITSList;
    using Observer = ITSListObserver;
    using ItemInterface = ITSListItem;
    using Metadata = TSListMetadata;
    using ItemMetadata = TSListItemMetadata;
    static constexpr bool isMap = false;
    static constexpr TSObjectType objectType = TSObjectType::List;
    static constexpr const char* logPrefix = "SyncList";
    static constexpr const char* typeName = "list";
    static constexpr const char* keyLabel = " index: ";
    static constexpr std::uint32_t notFoundCode = 54151;
    static constexpr const char* notFoundMessage = "List item with given index was not found";
    static constexpr const char* lastItemMessage = "Reached last item of the list";
    static constexpr std::uint32_t contextNullCode = 54157;
    static constexpr const char* itemAdded = "list_item_added";
    static constexpr const char* itemUpdated = "list_item_updated";
    static constexpr const char* itemRemoved = "list_item_removed";
    static constexpr const char* removed = "list_removed";
    static constexpr const char* contextUpdated = "list_context_updated";
    static constexpr const char* keyField = "item_index";
    static constexpr const char* revisionField = "list_revision";
    static constexpr const char* unknownEvent = "Remote event of unknown type: ";

    static std::shared_ptr<const ITSListItem> makeItem(Key key, std::shared_ptr<ITSJsonObject> data,
                                                       std::int64_t expirationDate)
    {
        return std::make_shared<TSListItem>(key, std::move(data), expirationDate);
    }
    static std::string text(Key key) { return std::to_string(key); }
    static Key readKey(const JsonHelper& json) { return json.get<long long>(keyField); }
};

struct MapKind
{
    using Key = std::string;
    using KeyArg = const std::string&;
    using QueryKey = std::string;
    using Handle = ITSMap;
    using Observer = ITSMapObserver;
    using ItemInterface = ITSMapItem;
    using Metadata = TSMapMetadata;
    using ItemMetadata = TSMapItemMetadata;
    static constexpr bool isMap = true;
    static constexpr TSObjectType objectType = TSObjectType::Map;
    static constexpr const char* logPrefix = "SyncMap";
    static constexpr const char* typeName = "map";
    static constexpr const char* keyLabel = " key: ";
    static constexpr std::uint32_t notFoundCode = 54201;
    static constexpr const char* notFoundMessage = "Map item with given key was not found";
    static constexpr const char* lastItemMessage = "Reached last item of the map";
    static constexpr std::uint32_t contextNullCode = 54207;
    static constexpr const char* itemAdded = "map_item_added";
    static constexpr const char* itemUpdated = "map_item_updated";
    static constexpr const char* itemRemoved = "map_item_removed";
    static constexpr const char* removed = "map_removed";
    static constexpr const char* contextUpdated = "map_context_updated";
    static constexpr const char* keyField = "item_key";
    static constexpr const char* revisionField = "map_revision";
    static constexpr const char* unknownEvent = "Notification of unknown type: ";

    static std::shared_ptr<const ITSMapItem> makeItem(const Key& key, std::shared_ptr<ITSJsonObject> data,
                                                      std::int64_t expirationDate)
    {
        return std::make_shared<TSMapItem>(key, std::move(data), expirationDate);
    }
    static std::string text(const Key& key) { return key; }
    static Key readKey(const JsonHelper& json) { return json.get<std::string>(keyField); }
};

/// The client-side image of one list or map: its identity, its action queue (one request in
/// flight), its item cache with the context slot, and its observers.
///
/// Item states from results, query pages and remote events are stored only when their event id
/// is greater than the cached one (a removal leaves a tombstone), so a late answer never brings
/// back an older state. Storing and telling are apart: reads (query pages, item and context
/// fetches, the open's prefetched state) tell nobody, and a result or remote event newer than
/// everything the observers were told of about its item (or the context) is heard with its own
/// data, even when a read brought a newer state into the cache first. That is decided when the
/// observers are about to hear it, so they never hear a state older than one they heard, and our
/// own change, reported by its result and by its remote event, is heard once: by whichever comes
/// first. Every caller gets one `TSOperationResult`, its own result even when the observers are
/// not told: bad arguments at once, the rest when its action completes, is refused, or the object
/// goes.
///
/// An item found gone before its removal's event comes (our removal's answer was lost and its
/// resend found nothing, or a read found no item) is absent to reads and writes at once, as after
/// an answered removal. No event id comes with that finding, so none is made up: the observers
/// hear the item's earlier changes and then the removal from their events (after a subscription
/// that failed, once it is established again and they are replayed), unless a read, a page or a
/// write of ours finds a state of the item made after the removal first. The removal is then
/// heard just before that state could be (`OwedRemoval`): once, as this client's (local) when the
/// finding came from its own removal and as another client's (remote) otherwise, with the last
/// data this client held of the item, as a removal's event carries it. Changes made before the
/// removal are not heard after it; a change another client made between the removal and a write
/// of ours may be passed over once our write is heard.
///
/// An instance never applies nor tells an item or context event that is not newer than the state
/// read by its open (`_openedAt`), nor, after `unsubscribe` emptied the items, a state older than
/// what it held or told of an item before (`ItemMark`): a change meant for an instance of the SID
/// that went before, or replayed to a new subscription, is heard once at most.
///
/// Lock order: the queue lock, then `_stateMutex`, then the cache's lock. The state lock is held
/// only to copy or store fields: mutators, requests and observers run without it.
template <typename Kind>
class TSCollection : public Kind::Handle,
                     public ITSItemQueryProvider<std::shared_ptr<const typename Kind::ItemInterface>>,
                     public ITSCollectionActivityObserver,
                     public TSEntityBase<TSCollection<Kind>, CollectionOperation>,
                     public TSListenable<std::weak_ptr<typename Kind::Observer>>,
                     public TLLoggable
{
    using Base = TSEntityBase<TSCollection<Kind>, CollectionOperation>;

public:
    using Key = typename Kind::Key;
    using KeyArg = typename Kind::KeyArg;
    using Handle = typename Kind::Handle;
    using Observer = typename Kind::Observer;
    using ItemPtr = std::shared_ptr<const typename Kind::ItemInterface>;
    using ItemResult = TSOperationResult<ItemPtr>;
    using ContextPtr = std::shared_ptr<const ITSContext>;
    using ContextResult = TSOperationResult<ContextPtr>;
    using OpenResult = TSOperationResult<std::shared_ptr<Handle>>;
    using Action = typename Base::Action;
    using ActionReplaceHelper = typename Base::ActionReplaceHelper;
    template <int N, typename T, typename... Args>
    using Operation = typename Base::template Operation<N, T, Args...>;
    using Json = std::shared_ptr<ITSJsonObject>;

    using CreateOp = Operation<CollectionOperation::Create, std::shared_ptr<Handle>, optional<Json>>;
    using OpenOp = Operation<CollectionOperation::Open, std::shared_ptr<Handle>, std::string, ITSOpenOptions::Strategy>;
    using RemoveOp = Operation<CollectionOperation::Remove, void>;
    /// The key and whether a not-found answer is told to the observers.
    using GetItemOp = Operation<CollectionOperation::GetItem, ItemPtr, Key, bool>;
    /// The key (none for a list: the service picks the index) and the data.
    using InsertOp = Operation<CollectionOperation::InsertItem, ItemPtr, optional<Key>, Json>;
    using RemoveItemOp = Operation<CollectionOperation::RemoveItem, void, Key>;
    /// The item's location, key, data and expected revision.
    using UpdateOp = Operation<CollectionOperation::UpdateItem, ItemPtr, std::string, Key, Json, optional<std::string>>;
    /// The key, the mutator, the conflicts met so far, and the data of an unanswered attempt that
    /// met a conflict on its retry (checked against the state read back before the mutator runs
    /// again).
    using MutateOp = Operation<CollectionOperation::MutateItem, ItemPtr, Key, std::shared_ptr<ITSMutator>, int, Json>;
    using QueryOp = Operation<CollectionOperation::QueryItems, ItemPtr, TSQueryOrder, optional<Key>, optional<bool>>;
    using FetchContextOp = Operation<CollectionOperation::FetchContext, ContextPtr>;
    using UpdateContextOp = Operation<CollectionOperation::UpdateContext, void, Json, optional<std::string>>;
    using SetTtlOp = Operation<CollectionOperation::SetTtl, void>;
    using SetItemTtlOp = Operation<CollectionOperation::SetItemTtl, void, Key>;

    /// How often one mutation may meet a conflict (412, or a map insert's 409) before it fails.
    static constexpr int DEFAULT_MAX_ROUNDS = 25;

    TSCollection(std::shared_ptr<ITSEntityLifetimeObserver> registry, std::shared_ptr<ITSActivityExecutor> activities,
                 std::weak_ptr<ITSSubscriptions> subscriptions, executors::Asio executor,
                 std::weak_ptr<Observer> observer, int maxRounds = DEFAULT_MAX_ROUNDS)
        : Base(std::move(registry), std::move(subscriptions), std::move(executor)),
          TSListenable<std::weak_ptr<Observer>>(std::move(observer)), TLLoggable(Kind::logPrefix),
          _activities(std::move(activities)), _maxRounds(maxRounds)
    {
        TLLogLineHelper(this, TLLogLevel::info) << "constructed";
    }

    ~TSCollection() override
    {
        TLLogLineHelper(this, TLLogLevel::info) << "destructed";
        this->letGo(this->rejectionError("Object is destroyed"));
    }

    future<OpenResult> create(const std::string& uniqueName, const std::string& purpose, Json context, int ttl)
    {
        TLLogLineHelper(this, TLLogLevel::info) << "Create: unique name: " << uniqueName << " purpose: " << purpose
                                                << " ttl: " << ttl;
        this->rememberNames(uniqueName, purpose);
        CreateOp operation(executors::Sync::get(), std::make_shared<typename Kind::Metadata>(ttl),
                           context ? optional<Json>(context) : optional<Json>());
        auto result = operation.get_future();
        this->addNewAction(this->createAction(std::move(operation), true));
        return result;
    }

    future<OpenResult> open(const std::string& sidOrUniqueName, bool createWhenMissing,
                            ITSOpenOptions::Strategy strategy)
    {
        TLLogLineHelper(this, TLLogLevel::info) << "Open: " << sidOrUniqueName;
        OpenOp operation(executors::Sync::get(), nullptr, sidOrUniqueName, strategy);
        auto result = operation.get_future();
        this->addNewAction(this->createAction(std::move(operation), !createWhenMissing));
        return result;
    }

    // ---- identity ----

    std::string getSid() const override { return this->lockedSid(); }
    std::string getUniqueName() const override { return this->lockedUniqueName(); }
    std::string getPurpose() const override
    {
        std::lock_guard<std::mutex> lock(this->_stateMutex);
        return this->_purpose.has_value() ? *this->_purpose : std::string();
    }
    std::int64_t getExpirationDate() const override { return this->lockedExpirationDate(); }

    // ---- item operations ----

    future<TSOperationResult<void>> setTtl(int ttl) override
    {
        TLLogLineHelper(this, TLLogLevel::info) << "API: setTtl: ttl: " << ttl;
        return this->template queueSetTtl<SetTtlOp>(std::make_shared<typename Kind::Metadata>(ttl));
    }

    future<TSOperationResult<void>> setItemTtl(KeyArg key, int ttl) override
    {
        auto metadata = std::make_shared<typename Kind::ItemMetadata>();
        metadata->ttl = ttl;
        SetItemTtlOp operation(this->_executor, std::move(metadata), key);
        auto result = operation.get_future();
        // A list's item ttl failures reach only the caller.
        this->addOrSquashAction(this->createAction(std::move(operation), Kind::isMap), [](Action& queued, Action& incoming) {
            if (queued.operation->type != CollectionOperation::SetItemTtl) {
                return false;
            }
            auto& older = static_cast<SetItemTtlOp&>(*queued.operation);
            auto& newer = static_cast<SetItemTtlOp&>(*incoming.operation);
            if (std::get<0>(older.args) != std::get<0>(newer.args)) {
                return false;
            }
            newer.merge(older);
            return true;
        });
        return result;
    }

    future<ItemResult> getItem(KeyArg key) const override
    {
        GetItemOp operation(self()->_executor, nullptr, key, true);
        auto result = operation.get_future();
        if (!checkKey(key, operation)) {
            return result;
        }
        if (const auto entity = _cache->get(key)) {
            operation.settle(ItemResult::succeeded(Kind::makeItem(key, (*entity)->data, (*entity)->expirationDate)));
            return result;
        }
        self()->addNewAction(self()->createAction(std::move(operation), true));
        return result;
    }

    future<ItemResult> mutateItem(KeyArg key, std::shared_ptr<ITSMutator> mutator,
                                  std::shared_ptr<typename Kind::ItemMetadata> metadata) override
    {
        MutateOp operation(this->_executor, std::move(metadata), key, std::move(mutator), 0, nullptr);
        auto result = operation.get_future();
        if (!checkKey(key, operation) || !checkAddressable(key, operation)) {
            return result;
        }
        typename Base::QueueLock lock(this->_actionsMutex);
        auto mutation = this->createAction(std::move(operation), true);
        ActionReplaceHelper actions;
        if (!_cache->get(key)) {
            // The mutator must see the service's current data: when it cannot be read, the
            // mutation fails with the read, even when the read is refused at its start.
            actions.push_back(readBefore(key, mutation));
        }
        actions.push_back(std::move(mutation));
        this->addNewActionsLocked(actions);
        return result;
    }

    future<TSOperationResult<void>> removeItem(KeyArg key) override
    {
        RemoveItemOp operation(this->_executor, nullptr, key);
        auto result = operation.get_future();
        if (!checkKey(key, operation)) {
            return result;
        }
        this->addNewAction(this->createAction(std::move(operation), true));
        return result;
    }

    // ---- context ----

    future<ContextResult> getContext() const override
    {
        FetchContextOp operation(self()->_executor, nullptr);
        auto result = operation.get_future();
        if (const auto cached = _cache->get()) {
            operation.settle(ContextResult::succeeded(std::make_shared<TSContext>(cached->data)));
            return result;
        }
        self()->addNewAction(self()->createAction(std::move(operation), true));
        return result;
    }

    future<TSOperationResult<void>> setContext(Json data) override
    {
        const auto cached = _cache->get();
        UpdateContextOp operation(this->_executor, nullptr, data,
                                  cached ? optional<std::string>(cached->revision) : optional<std::string>());
        auto result = operation.get_future();
        if (!data) {
            operation.reject(TErrorInfo(400, Kind::contextNullCode, "Context data may not be null"));
            return result;
        }
        this->addOrSquashAction(this->createAction(std::move(operation), true), [](Action& queued, Action& incoming) {
            if (queued.operation->type != CollectionOperation::UpdateContext) {
                return false;
            }
            static_cast<UpdateContextOp&>(*incoming.operation).merge(static_cast<UpdateContextOp&>(*queued.operation));
            return true;
        });
        return result;
    }

    future<ContextResult> mutateContext(std::shared_ptr<ITSMutator>) override
    {
        FetchContextOp operation(this->_executor, nullptr);
        auto result = operation.get_future();
        operation.reject(TErrorInfo(0, SyncError::TERMINATED, "Not implemented"));
        return result;
    }

    // ---- item queries ----

    using QueryOptions = ITSQueryOptions<typename Kind::QueryKey>;
    using PaginatorResult = typename Handle::PaginatorResult;
    using IteratorResult = typename Handle::IteratorResult;

    future<PaginatorResult> queryItems(const QueryOptions& options) const override
    {
        const auto order = options.queryOrder();
        return TSPaginator<ItemPtr>::createAsyncInternal(self()->_executor, order, order, options.pageSort(),
                                                         startOf(options), options.pageSize(), provider(), true);
    }

    future<IteratorResult> getItems(const QueryOptions& options) const override
    {
        return TSIterator<ItemPtr>::createAsyncInternal(options.queryOrder(), startOf(options), true, provider());
    }

    future<ItemResult> queryPreviousItem(TSItemId from, bool inclusive) override
    {
        return resolveNextItem(std::move(from), TSQueryOrder::Descending, inclusive);
    }

    future<ItemResult> queryNextItem(TSItemId from, bool inclusive) override
    {
        return resolveNextItem(std::move(from), TSQueryOrder::Ascending, inclusive);
    }

    std::vector<ItemPtr> knownItemsAfter(const TSItemId& from, TSQueryOrder order, std::uint64_t count) override
    {
        std::vector<ItemPtr> items;
        const auto start = TSCacheKey<Key>::of(from);
        if (!start) {
            return items;
        }
        const auto run = _cache->adjacentRun(*start, order, count);
        items.reserve(run.size());
        for (const auto& record : run) {
            items.push_back(Kind::makeItem(record.key, record.entity->data, record.entity->expirationDate));
        }
        return items;
    }

    /// The item next to `from` in `order` (counting `from` itself when `inclusive`): from the
    /// cache when it proves the answer, else by one queued query. The future settles on the
    /// object's pool, so a traversal's next step never runs inside this call.
    future<ItemResult> resolveNextItem(TSItemId from, TSQueryOrder order, bool inclusive)
    {
        const auto start = TSCacheKey<Key>::of(from);
        if (this->clientHasShutDown()) {
            // Settled here, not on a pool the application may have stopped: the traversal that
            // asked ends with it.
            QueryOp refused(executors::Sync::get(), nullptr, order, start, optional<bool>(inclusive));
            auto result = refused.get_future();
            refused.reject(TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE));
            return result;
        }
        QueryOp operation(this->_executor, nullptr, order, start, optional<bool>(inclusive));
        auto result = operation.get_future();
        auto answer = resolveFromCache(*_cache, from, order, inclusive);
        switch (answer.kind) {
        case TSCachedItemAnswer<Key>::found:
            operation.settle(ItemResult::succeeded(
                Kind::makeItem(answer.record->key, answer.record->entity->data, answer.record->entity->expirationDate)));
            break;
        case TSCachedItemAnswer<Key>::knownEnd:
            operation.reject(TErrorInfo(0, SyncError::AT_END, Kind::lastItemMessage));
            break;
        case TSCachedItemAnswer<Key>::needsQuery:
            this->addNewAction(this->createAction(std::move(operation), true));
            break;
        }
        return result;
    }

    void subscribe() override { Base::subscribe(); }
    void unsubscribe() override
    {
        Base::unsubscribe();
        _cache->clearItems();
    }

    // ---- TSSubscribable ----

    std::string sid() const override { return this->lockedSid(); }
    std::int32_t lastEventId() const override { return _lastEventId.load(); }
    std::string type() const override
    {
        static const std::string name = Kind::typeName;
        return name;
    }

    void onSubscriptionUpdated(TSSubscriptionState state) override
    {
        std::string revision;
        {
            std::lock_guard<std::mutex> lock(this->_stateMutex);
            revision = _revision.value_or(std::string());
        }
        this->publishEvent([state, revision](std::shared_ptr<Observer> observer) {
            observer->onSyncStateChanged(state, revision);
        });
    }

    void onSubscriptionError(const TErrorInfo& error) override
    {
        if (error.status == 404) {
            publishCollectionRemoved(false);
        } else {
            this->publishEvent([error](std::shared_ptr<Observer> observer) { observer->onErrorOccurred(error); });
        }
    }

    void onRemoteEvent(const std::string& eventType, Json event, bool advanceLastEventId) override;

    // ---- activity results ----

    void onErrorOccurred(int requestId, const TErrorInfo& error) override
    {
        this->completeFailed(requestId, error, [this, &error](Action& action) { publishFailure(action, error); });
    }

    void onCollectionOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                            const std::string& url, const std::string& itemsUrl, const std::string& contextUrl,
                            optional<Json> context, const std::string& revision, const optional<std::string>& purpose,
                            int lastEventId, const Items& items, std::int64_t expirationDate) override
    {
        TLLogLineHelper(this, TLLogLevel::info) << "opened. Sid: " << sid;
        {
            std::lock_guard<std::mutex> lock(this->_stateMutex);
            this->_sid = sid;
            this->_uniqueName = uniqueName;
            this->_url = url;
            _itemsUrl = itemsUrl;
            _contextUrl = contextUrl;
            _revision = revision;
            _lastEventId.store(lastEventId);
            _openedAt.store(lastEventId);
            this->_purpose = purpose;
            this->_expirationDate = expirationDate;
        }
        const auto records = pageRecords<Key>(sid, items);
        for (const auto& record : records) {
            _cache->update(record.key, record.entity, false);
        }
        for (const auto& record : records) {
            publishOwedRemoval(record.key);
        }
        Base::subscribe();
        if (context.has_value() && *context) {
            _cache->update(std::make_shared<CachedEntity>(sid, *context, revision, lastEventId, 0), false);
        }
        this->template completeOpened<Handle, CreateOp, OpenOp>(requestId);
    }

    void onCollectionItemAdded(int requestId, const TSItemId& itemId, const std::string&, Json data,
                               const std::string& revision, int eventId, std::int64_t expirationDate) override
    {
        const auto key = TSCacheKey<Key>::of(itemId);
        if (!key) {
            return failUnexpected(requestId);
        }
        auto entity = std::make_shared<CachedEntity>(sid(), data, revision, eventId, expirationDate);
        {
            const auto lock = _cache->lock();
            storeAddedInternal(*key, entity, false);
        }
        noteState(*key, data, true);
        const auto item = Kind::makeItem(*key, data, expirationDate);
        this->completeAction(requestId, [this, &key, eventId, &item](Action& action) {
            publishOwedRemoval(*key);
            publishItem(*key, eventId, [item](std::shared_ptr<Observer> observer) {
                observer->onItemAdded(TSEventContext{true}, item);
            });
            settleItem(action, item);
        });
    }

    void onCollectionItemUpdated(int requestId, const TSItemId& itemId, const std::string&, Json data,
                                 const std::string& revision, int eventId, std::int64_t expirationDate) override
    {
        completeItemWrite(requestId, itemId, data, revision, eventId, expirationDate);
    }

    void onMutationSucceeded(int requestId, const TSItemId& itemId, const std::string&, Json data,
                             const std::string& revision, int eventId, std::int64_t expirationDate) override
    {
        completeItemWrite(requestId, itemId, data, revision, eventId, expirationDate);
    }

    void onCollectionItemStored(int requestId, const TSItemId& itemId, Json written) override
    {
        // The write is stored, so its callers succeed with what it wrote. The cache waits for
        // the item's revision and event id, from the read put in its place here or from the
        // write's own event; a list add whose index nobody told answers no item and learns it
        // from that event alone (guessing an index could name another client's item). The read
        // goes first: a removal of the item waiting behind the write is sent on the revision the
        // write made, and fails with the read when it cannot be learned. Until a state at least as
        // new as the write comes, a mutation of the item is not answered from the held one.
        const auto key = TSCacheKey<Key>::of(itemId);
        TLLogLineHelper(this, TLLogLevel::info) << "item write stored; reading its state";
        this->replaceAction(requestId, [this, &key, &written](Action& action) {
            settleItem(action, key ? Kind::makeItem(*key, written, 0) : nullptr);
            ActionReplaceHelper next;
            if (key) {
                std::lock_guard<std::mutex> lock(this->_stateMutex);
                _unreadOwnWrites[*key] = written;
                next.push_back(this->createAction(GetItemOp(executors::Sync::get(), nullptr, *key, false), true));
                next.back()->reliedOnBy = [key = *key](const Action& waiting) {
                    return waiting.operation->type == CollectionOperation::RemoveItem &&
                           std::get<0>(static_cast<const RemoveItemOp&>(*waiting.operation).args) == key;
                };
            }
            return next;
        });
    }

    void onCollectionItemRemoved(int requestId, const TSItemId& itemId, int eventId) override
    {
        const auto key = TSCacheKey<Key>::of(itemId);
        if (!key) {
            return failUnexpected(requestId);
        }
        _cache->remove(*key, eventId);
        this->completeAction(requestId, [this, eventId, &key](Action& action) {
            publishItemRemoved(true, *key, eventId, nullptr);
            if (action.operation->type == CollectionOperation::RemoveItem) {
                static_cast<RemoveItemOp&>(*action.operation).settle(TSOperationResult<void>::succeeded());
            }
        });
    }

    void onItemRemovedAfterLostReply(int requestId, const TSItemId& itemId) override
    {
        // The attempt that removed the item told us no event id, and any id made up here could
        // hide or misplace a change made before the removal whose event is still on its way. The
        // item is known gone at once: reads and writes take it as absent. The observers hear the
        // changes before the removal and then the removal from their own events, or the removal
        // first from a later read or write of ours that finds the item again (`OwedRemoval`).
        const auto key = TSCacheKey<Key>::of(itemId);
        if (!key) {
            return failUnexpected(requestId);
        }
        _cache->markRemoved(*key, true);
        this->completeAction(requestId, [](Action& action) {
            if (action.operation->type == CollectionOperation::RemoveItem) {
                static_cast<RemoveItemOp&>(*action.operation).settle(TSOperationResult<void>::succeeded());
            }
        });
    }

    void onCollectionItemMetadataUpdated(int requestId, const TSItemId& itemId, std::int64_t expirationDate) override
    {
        const auto key = TSCacheKey<Key>::of(itemId);
        if (!key) {
            return failUnexpected(requestId);
        }
        _cache->updateExpirationDate(*key, expirationDate);
        this->completeAction(requestId, [this, &key](Action& action) {
            TLLogLineHelper(this, TLLogLevel::info) << "item " << Kind::text(*key) << " metadata updated";
            if (action.operation->type == CollectionOperation::SetItemTtl) {
                static_cast<SetItemTtlOp&>(*action.operation).settle(TSOperationResult<void>::succeeded());
            }
        });
    }

    void onMetadataUpdated(int requestId, std::int64_t expirationDate) override
    {
        this->storeExpirationDate(expirationDate);
        this->template completeSucceeded<SetTtlOp>(requestId, "metadata updated");
    }

    void onCollectionRemoved(int requestId) override
    {
        this->template completeSucceeded<RemoveOp>(requestId, "remove succeeded",
                                                   [this] { publishCollectionRemoved(true); });
    }

    void onCollectionContextFetched(int requestId, Json data, const std::string& revision, int eventId) override
    {
        _cache->update(std::make_shared<CachedEntity>(sid(), data, revision, eventId, 0), true);
        this->completeAction(requestId, [&data](Action& action) {
            if (action.operation->type == CollectionOperation::FetchContext) {
                static_cast<FetchContextOp&>(*action.operation)
                    .settle(ContextResult::succeeded(std::make_shared<TSContext>(data)));
            }
        });
    }

    void onCollectionContextUpdated(int requestId, Json data, const std::string& revision, int eventId) override
    {
        _cache->update(std::make_shared<CachedEntity>(sid(), data, revision, eventId, 0), true);
        this->completeAction(requestId, [this, eventId, &data](Action& action) {
            publishContextUpdated(true, eventId, data, nullptr);
            if (action.operation->type == CollectionOperation::UpdateContext) {
                static_cast<UpdateContextOp&>(*action.operation).settle(TSOperationResult<void>::succeeded());
            }
        });
    }

    void onCollectionItemsQueried(int requestId, const Items& items, TSQueryOrder order,
                                  const optional<std::string>& previousToken,
                                  const optional<std::string>& nextToken) override
    {
        const auto ends = pageEnds(order, previousToken.has_value(), nextToken.has_value());
        const std::string owner = sid();
        this->completeAction(requestId, [&](Action& action) {
            auto records = pageRecords<Key>(owner, items);
            if (action.operation->type == CollectionOperation::QueryItems) {
                auto& operation = static_cast<QueryOp&>(*action.operation);
                std::vector<Key> owing;
                const auto first =
                    _cache->fillPage(std::move(records), ends, std::get<1>(operation.args), order, &owing);
                for (const auto& key : owing) {
                    publishOwedRemoval(key);
                }
                if (!first) {
                    operation.reject(TErrorInfo(0, SyncError::AT_END, "End of list item enumeration"));
                    return;
                }
                operation.settle(
                    ItemResult::succeeded(Kind::makeItem(first->key, first->entity->data, first->entity->expirationDate)));
            } else if (action.operation->type == CollectionOperation::GetItem) {
                auto& operation = static_cast<GetItemOp&>(*action.operation);
                optional<std::shared_ptr<CachedEntity>> stored;
                if (!records.empty()) {
                    stored = _cache->update(records.front().key, records.front().entity, false);
                }
                if (records.empty()) {
                    // Gone on the service, though its removal's event may not have come.
                    _cache->markRemoved(std::get<0>(operation.args), false);
                }
                if (!stored || !*stored) {
                    const TErrorInfo error(404, Kind::notFoundCode, Kind::notFoundMessage);
                    if (Kind::isMap && std::get<1>(operation.args)) {
                        publishError(error);
                    }
                    operation.reject(error);
                    return;
                }
                noteState(records.front().key, nullptr, true);
                publishOwedRemoval(records.front().key);
                operation.settle(
                    ItemResult::succeeded(Kind::makeItem(records.front().key, (*stored)->data, (*stored)->expirationDate)));
            }
        });
    }

    void onMutationNeedsRetry(int requestId) override { retryMutation(requestId, nullptr); }

    void onMutationConflictAfterLostReply(int requestId, Json written) override
    {
        retryMutation(requestId, std::move(written));
    }

    /// Replaces a conflicted mutation by a read of its item and the same mutation, which first
    /// compares the state read back with `unansweredWrite` when there is one.
    void retryMutation(int requestId, Json unansweredWrite)
    {
        this->replaceAction(requestId, [this, &unansweredWrite](Action& conflicted) {
            ActionReplaceHelper replacements;
            if (conflicted.operation->type != CollectionOperation::MutateItem) {
                conflicted.operation->reject(TErrorInfo(0, SyncError::INTERNAL, "Unexpected operation"));
                return replacements;
            }
            auto& old = static_cast<MutateOp&>(*conflicted.operation);
            if (!retryAllowed(conflicted, old, TErrorInfo(412, 0, "Precondition failed, optimistic concurrency error"))) {
                return replacements;
            }
            const bool afterUnansweredAttempt = unansweredWrite != nullptr;
            auto again = rerun(old, std::move(unansweredWrite));
            replacements.push_back(readBefore(std::get<0>(old.args), again));
            replacements.push_back(std::move(again));
            Base::carryOnCall(conflicted, replacements, afterUnansweredAttempt);
            return replacements;
        });
    }

    void onCollectionItemAddConflictOccurred(int requestId, const std::string& itemUrl) override
    {
        addConflict(requestId, itemUrl, nullptr);
    }
    void onItemAddConflictAfterLostReply(int requestId, const std::string& itemUrl, Json written) override
    {
        addConflict(requestId, itemUrl, std::move(written));
    }

protected:
    bool processSingleAction(std::shared_ptr<Action> action) override;
    void publishFailure(const Action& action, const TErrorInfo& error) override
    {
        if (action.reportErrors) {
            publishError(error);
        }
    }

    std::shared_ptr<ITSActivityExecutor> activityExecutor() const override { return _activities; }

    /// The map's setItem: an update of a cached key, else an insert that turns into an update
    /// when the service has the key already.
    future<ItemResult> queueSetItem(KeyArg key, Json data, std::shared_ptr<TSObjectMetadata> metadata, bool insert);
    future<ItemResult> queueInsert(Json data, std::shared_ptr<TSObjectMetadata> metadata);
    future<TSOperationResult<void>> queueRemove()
    {
        RemoveOp operation(executors::Sync::get(), nullptr);
        auto result = operation.get_future();
        this->addNewAction(this->createAction(std::move(operation), true));
        return result;
    }

    /// The item's URL: the items URL with the index or key as one more segment.
    std::string itemLocation(const Key& key) const
    {
        std::string itemsUrl;
        {
            std::lock_guard<std::mutex> lock(this->_stateMutex);
            itemsUrl = _itemsUrl;
        }
        return TSUri(itemsUrl).addPathSegment(Kind::text(key)).getUri();
    }

    const std::shared_ptr<TSEntityCache<Key>>& cache() const { return _cache; }

private:
    TSCollection* self() const { return const_cast<TSCollection*>(this); }

    std::shared_ptr<ITSItemQueryProvider<ItemPtr>> provider() const { return self()->shared_from_this(); }

    /// The start of a query as an item id: none when the options name none (or, for a map, an
    /// empty key).
    static TSItemId startOf(const QueryOptions& options)
    {
        if (!options.startPositionSpecified()) {
            return {};
        }
        if constexpr (Kind::isMap) {
            return options.startPosition().empty() ? TSItemId{} : TSCacheKey<Key>::idOf(options.startPosition());
        } else {
            return TSCacheKey<Key>::idOf(static_cast<Key>(options.startPosition()));
        }
    }

    template <typename Op>
    static bool checkKey(KeyArg key, Op& operation)
    {
        if constexpr (Kind::isMap) {
            if (key.empty()) {
                operation.reject(TErrorInfo(400, 54209, "Item key may not be empty"));
                return false;
            }
        }
        (void)key;
        (void)operation;
        return true;
    }

    /// An insert found its key taken. A list fails it (the service picks indexes); a map writes
    /// an insert's data to the existing item and reruns a mutation, first reading the item when
    /// an unanswered attempt (`unansweredWrite`) may have made it.
    void addConflict(int requestId, const std::string& itemUrl, Json unansweredWrite);

    /// Refuses a key that no item URL can carry (the path-segment rule of `TSUri`): an item made
    /// under it could never be changed or removed through its URL.
    template <typename Op>
    bool checkAddressable(KeyArg key, Op& operation) const
    {
        try {
            TSUri::checkPathSegment(Kind::text(key));
        } catch (const std::invalid_argument& e) {
            operation.reject(this->rejectionError(e.what()));
            return false;
        }
        return true;
    }

    /// A list's or map's call in flight once the object is gone: a write's callers hear its
    /// result as the object would have told them; a conflict it would have resolved (rerunning a
    /// mutation on a fresh read, turning a map insert into an update) leaves the write unstored,
    /// and no mutator runs.
    class OrphanedWrite : public Base::OrphanedCall, public ITSCollectionActivityObserver
    {
    public:
        using Base::OrphanedCall::OrphanedCall;

        void onErrorOccurred(int, const TErrorInfo& error) override
        {
            this->deliver([error](CollectionOperation& operation) { operation.reject(error); });
        }
        void onCollectionOpened(int, const std::string&, const optional<std::string>&, const std::string&,
                                const std::string&, const std::string&, optional<Json>, const std::string&,
                                const optional<std::string>&, int, const Items&, std::int64_t) override
        {
            // A create that made the object: its handle went with the object.
            this->deliverUnknown();
        }
        void onCollectionItemAdded(int, const TSItemId& itemId, const std::string&, Json data, const std::string&, int,
                                   std::int64_t expirationDate) override
        {
            written(itemId, std::move(data), expirationDate);
        }
        void onCollectionItemUpdated(int, const TSItemId& itemId, const std::string&, Json data, const std::string&,
                                     int, std::int64_t expirationDate) override
        {
            written(itemId, std::move(data), expirationDate);
        }
        void onMutationSucceeded(int, const TSItemId& itemId, const std::string&, Json data, const std::string&, int,
                                 std::int64_t expirationDate) override
        {
            written(itemId, std::move(data), expirationDate);
        }
        void onCollectionItemStored(int, const TSItemId& itemId, Json data) override
        {
            // A list add whose index nobody told answers no item, as the object would.
            written(itemId, std::move(data), 0);
        }
        void onCollectionItemRemoved(int, const TSItemId&, int) override { succeeded<RemoveItemOp>(); }
        void onItemRemovedAfterLostReply(int, const TSItemId&) override { succeeded<RemoveItemOp>(); }
        void onCollectionItemMetadataUpdated(int, const TSItemId&, std::int64_t) override { succeeded<SetItemTtlOp>(); }
        void onMetadataUpdated(int, std::int64_t) override { succeeded<SetTtlOp>(); }
        void onCollectionRemoved(int) override { succeeded<RemoveOp>(); }
        void onCollectionContextFetched(int, Json, const std::string&, int) override { this->deliverNotStored(); }
        void onCollectionContextUpdated(int, Json, const std::string&, int) override { succeeded<UpdateContextOp>(); }
        void onCollectionItemsQueried(int, const Items&, TSQueryOrder, const optional<std::string>&,
                                      const optional<std::string>&) override
        {
            this->deliverNotStored();
        }
        void onCollectionItemAddConflictOccurred(int, const std::string&) override { this->deliverNotStored(); }
        void onItemAddConflictAfterLostReply(int, const std::string&, Json) override { this->deliverUnknown(); }
        void onMutationNeedsRetry(int) override { this->deliverNotStored(); }
        void onMutationConflictAfterLostReply(int, Json) override { this->deliverUnknown(); }

    private:
        void written(const TSItemId& itemId, Json data, std::int64_t expirationDate)
        {
            const auto key = TSCacheKey<Key>::of(itemId);
            const ItemPtr item = key ? Kind::makeItem(*key, std::move(data), expirationDate) : nullptr;
            this->deliver([item](CollectionOperation& operation) {
                switch (operation.type) {
                case CollectionOperation::InsertItem:
                    static_cast<InsertOp&>(operation).settle(ItemResult::succeeded(item));
                    break;
                case CollectionOperation::UpdateItem:
                    static_cast<UpdateOp&>(operation).settle(ItemResult::succeeded(item));
                    break;
                case CollectionOperation::MutateItem:
                    static_cast<MutateOp&>(operation).settle(ItemResult::succeeded(item));
                    break;
                default: break;
                }
            });
        }
        template <typename Op>
        void succeeded()
        {
            this->deliver([](CollectionOperation& operation) {
                if (operation.type == Op::NUMBER) {
                    static_cast<Op&>(operation).settle(Op::Result::succeeded());
                }
            });
        }
    };

    std::shared_ptr<typename Base::OrphanedCall> makeOrphan(const std::shared_ptr<CollectionOperation>& operation) override
    {
        switch (operation->type) {
        case CollectionOperation::Open:
        case CollectionOperation::GetItem:
        case CollectionOperation::QueryItems:
        case CollectionOperation::FetchContext: return nullptr;
        default: break;
        }
        return std::make_shared<OrphanedWrite>(operation, this->rejectionError("Object is destroyed"));
    }

    template <typename A, typename... Args>
    bool submit(Action& action, Args&&... args)
    {
        std::weak_ptr<TSCollection> me = this->shared_from_this();
        const auto activity =
            _activities->template makeCallActivity<A>(action.made, me, action.requestId, std::forward<Args>(args)...);
        this->executeFor(*_activities, action, activity);
        return true;
    }

    /// False (the operation is failed with `error` and the observers told when it reports
    /// errors) once a mutation has met its last allowed conflict.
    bool retryAllowed(Action& action, MutateOp& operation, const TErrorInfo& error)
    {
        if (std::get<2>(operation.args) + 1 < _maxRounds) {
            return true;
        }
        TLLogLineHelper(this, TLLogLevel::warning) << "mutation gave up after " << _maxRounds << " conflicts";
        if (action.reportErrors) {
            publishError(error);
        }
        operation.reject(error);
        return false;
    }

    /// A read of the item `key` that `mutation` needs first: when the read fails, so does the
    /// mutation (its mutator never runs on a state older than the one the service holds).
    std::shared_ptr<Action> readBefore(const Key& key, const std::shared_ptr<Action>& mutation)
    {
        auto read = this->createAction(GetItemOp(executors::Sync::get(), nullptr, key, false), true);
        Base::relyOn(*read, mutation);
        return read;
    }

    /// The same mutation once more, with the callers of `old`.
    std::shared_ptr<Action> rerun(MutateOp& old, Json unansweredWrite = nullptr)
    {
        MutateOp again(this->_executor, old.metadata, std::get<0>(old.args), std::get<1>(old.args),
                       std::get<2>(old.args) + 1, std::move(unansweredWrite));
        again.replaceCallers(old);
        return this->createAction(std::move(again), true);
    }

    void settleItem(Action& action, const ItemPtr& item)
    {
        switch (action.operation->type) {
        case CollectionOperation::InsertItem:
            static_cast<InsertOp&>(*action.operation).settle(ItemResult::succeeded(item));
            break;
        case CollectionOperation::UpdateItem:
            static_cast<UpdateOp&>(*action.operation).settle(ItemResult::succeeded(item));
            break;
        case CollectionOperation::MutateItem:
            static_cast<MutateOp&>(*action.operation).settle(ItemResult::succeeded(item));
            break;
        default: break;
        }
    }

    void completeItemWrite(int requestId, const TSItemId& itemId, Json data, const std::string& revision, int eventId,
                           std::int64_t expirationDate)
    {
        const auto key = TSCacheKey<Key>::of(itemId);
        if (!key) {
            return failUnexpected(requestId);
        }
        _cache->update(*key, std::make_shared<CachedEntity>(sid(), data, revision, eventId, expirationDate), false);
        noteState(*key, data, true);
        const auto item = Kind::makeItem(*key, data, expirationDate);
        this->completeAction(requestId, [this, &key, eventId, &item](Action& action) {
            publishOwedRemoval(*key);
            publishItem(*key, eventId, [item](std::shared_ptr<Observer> observer) {
                observer->onItemUpdated(TSEventContext{true}, item, nullptr);
            });
            settleItem(action, item);
        });
    }

    /// Tells the observers the removal of `key` that a state read or written after it left owed
    /// (`OwedRemoval`), before whatever that state makes them hear. Called after every store of
    /// such a state; the removal is heard once, whichever publication asks for it first, and not
    /// when its own event (or another removal of the item) was heard before.
    void publishOwedRemoval(const Key& key)
    {
        if (!_cache->owesRemoval(key)) {
            return;
        }
        auto owed = std::make_shared<optional<OwedRemoval>>();
        this->publishIf(
            [cache = _cache, key, owed] {
                *owed = cache->takeOwedRemoval(key);
                return owed->has_value();
            },
            [key, owed](std::shared_ptr<Observer> observer) {
                observer->onItemRemoved(TSEventContext{(*owed)->here}, key, (*owed)->data);
            });
    }

    /// Stores an added item under the cache's lock: a map item as an update of its key, a list
    /// item only at an index that is not cached in any state.
    void storeAddedInternal(const Key& key, const std::shared_ptr<CachedEntity>& entity, bool onlyNewer)
    {
        if constexpr (Kind::isMap) {
            _cache->updateInternal(key, entity, onlyNewer);
        } else {
            (void)onlyNewer;
            _cache->appendInternal(key, entity);
        }
    }

    /// A success report that names no item of this collection.
    void failUnexpected(int requestId)
    {
        this->completeFailed(requestId, TErrorInfo(0, SyncError::INTERNAL, SyncError::UNEXPECTED_RETRY_MESSAGE),
                             [](Action&) {});
    }

    /// Whether the held state of `key` may be older than a write of ours that the service stored
    /// without telling its state (see `_unreadOwnWrites`).
    bool olderThanOwnWrite(const Key& key) const
    {
        std::lock_guard<std::mutex> lock(this->_stateMutex);
        return _unreadOwnWrites.count(key) != 0;
    }
    /// A state of `key` that an `answer` to a request of ours brought, or an event told with
    /// `data`, once it is in the cache: it ends the doubt a stored write of ours left when it is
    /// at least as new as that write (an answer always is; an event when it is the write's own,
    /// known by its data).
    void noteState(const Key& key, const Json& data, bool answer)
    {
        std::lock_guard<std::mutex> lock(this->_stateMutex);
        const auto unread = _unreadOwnWrites.find(key);
        if (unread != _unreadOwnWrites.end() && (answer || isOwnUnansweredWrite(unread->second, data))) {
            _unreadOwnWrites.erase(unread);
        }
    }

    void raiseLastEventId(std::int32_t eventId)
    {
        std::lock_guard<std::mutex> lock(this->_stateMutex);
        if (eventId > _lastEventId.load()) {
            _lastEventId.store(eventId);
        }
    }

    void publishError(const TErrorInfo& error)
    {
        this->publishEvent([error](std::shared_ptr<Observer> observer) { observer->onErrorOccurred(error); });
    }
    void publishCollectionRemoved(bool local)
    {
        this->publishRemoval([local](std::shared_ptr<Observer> observer) {
            observer->onCollectionRemoved(TSEventContext{local});
        });
    }
    /// Tells the observers of the event `eventId` about `key`, asked in publication order: not
    /// when they heard of it (our own change's event and its reply are one change) or of a newer
    /// one.
    void publishItem(const Key& key, std::int32_t eventId, typename TSListenable<std::weak_ptr<Observer>>::Call call)
    {
        this->publishIf([cache = _cache, key, eventId] { return cache->announce(key, eventId); }, std::move(call));
    }
    void publishItemRemoved(bool local, const Key& key, std::int32_t eventId, std::shared_ptr<const ITSJsonObject> data)
    {
        this->publishIf([cache = _cache, key, eventId] { return cache->announceRemoval(key, eventId); },
                        [local, key, data](std::shared_ptr<Observer> observer) {
                            observer->onItemRemoved(TSEventContext{local}, key, data);
                        });
    }
    /// The same for the context.
    void publishContextUpdated(bool local, std::int32_t eventId, Json data, std::shared_ptr<const ITSJsonObject> previous)
    {
        const ContextPtr context = std::make_shared<TSContext>(std::move(data));
        this->publishIf([cache = _cache, eventId] { return cache->announce(eventId); },
                        [local, context, previous](std::shared_ptr<Observer> observer) {
                            observer->onContextUpdated(TSEventContext{local}, context, previous);
                        });
    }

    const std::shared_ptr<ITSActivityExecutor> _activities;
    const std::shared_ptr<TSEntityCache<Key>> _cache = std::make_shared<TSEntityCache<Key>>();
    const int _maxRounds;
    optional<std::string> _revision{std::string()};
    std::atomic<std::int32_t> _lastEventId{0};
    /// The event id of the state the open read (or the create made): an item or context event
    /// that is not newer is part of that state, or older, and is neither applied nor told. It
    /// comes late (held on its way, or meant for an instance of the SID that went before).
    std::atomic<std::int32_t> _openedAt{std::numeric_limits<std::int32_t>::min()};
    std::string _itemsUrl;
    std::string _contextUrl;
    /// The data of each write of ours that the service stored without telling the item's state,
    /// while the held state may be older: until an answer to a later read or write of ours, or the
    /// write's own event (known by its data), brings one. Another remote event does not end it:
    /// nothing tells whether it comes before our write or after.
    std::map<Key, Json> _unreadOwnWrites;
};

/// A list: items at indexes the data service assigns.
class TSList : public TSCollection<ListKind>
{
public:
    using TSCollection::TSCollection;

    /// Succeeds without an item when the add is stored but its answer cannot be read and its
    /// "Location" names no index: guessing one could name another client's item.
    future<ItemResult> addItem(std::shared_ptr<ITSJsonObject> data, std::shared_ptr<TSListItemMetadata> metadata) override;
    future<ItemResult> setItem(long long index, std::shared_ptr<ITSJsonObject> data,
                               std::shared_ptr<TSListItemMetadata> metadata) override;
    future<TSOperationResult<void>> removeList() override { return queueRemove(); }
};

/// A map: items under keys the application chooses.
class TSMap : public TSCollection<MapKind>
{
public:
    using TSCollection::TSCollection;

    future<ItemResult> setItem(const std::string& key, std::shared_ptr<ITSJsonObject> data,
                               std::shared_ptr<TSMapItemMetadata> metadata) override;
    future<TSOperationResult<void>> removeMap() override { return queueRemove(); }
};

extern template class TSCollection<ListKind>;
extern template class TSCollection<MapKind>;

}  // namespace lumo
