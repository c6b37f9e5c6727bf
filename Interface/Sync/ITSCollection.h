#pragma once

// Lists and maps as the platform layer sees them: the handles, their items and their observers.

#include <cstdint>
#include <memory>
#include <string>

#include "Common/ErrorInfo.h"
#include "Common/Json.h"
#include "Common/TFuture.h"
#include "Sync/ITSContext.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSItemQuery.h"
#include "Sync/ITSSubscriptions.h"
#include "Sync/TSListenable.h"
#include "Sync/TSObjectMetadata.h"
#include "Sync/TSOperationResult.h"

namespace lumo {

class ITSListItem
{
public:
    virtual std::int64_t getIndex() const = 0;
    virtual std::shared_ptr<ITSJsonObject> getData() const = 0;
    virtual std::int64_t getExpirationDate() const = 0;
    virtual ~ITSListItem() = default;
};

class ITSMapItem
{
public:
    virtual std::string getKey() const = 0;
    virtual std::shared_ptr<ITSJsonObject> getData() const = 0;
    virtual std::int64_t getExpirationDate() const = 0;
    virtual ~ITSMapItem() = default;
};

/// A list item as handed out: fixed at construction.
class TSListItem : public ITSListItem
{
public:
    TSListItem(std::int64_t index, std::shared_ptr<ITSJsonObject> data, std::int64_t expirationDate)
        : _index(index), _data(std::move(data)), _expirationDate(expirationDate)
    {
    }
    std::int64_t getIndex() const override { return _index; }
    std::shared_ptr<ITSJsonObject> getData() const override { return _data; }
    std::int64_t getExpirationDate() const override { return _expirationDate; }

private:
    const std::int64_t _index;
    const std::shared_ptr<ITSJsonObject> _data;
    const std::int64_t _expirationDate;
};

class TSMapItem : public ITSMapItem
{
public:
    TSMapItem(std::string key, std::shared_ptr<ITSJsonObject> data, std::int64_t expirationDate)
        : _key(std::move(key)), _data(std::move(data)), _expirationDate(expirationDate)
    {
    }
    std::string getKey() const override { return _key; }
    std::shared_ptr<ITSJsonObject> getData() const override { return _data; }
    std::int64_t getExpirationDate() const override { return _expirationDate; }

private:
    const std::string _key;
    const std::shared_ptr<ITSJsonObject> _data;
    const std::int64_t _expirationDate;
};

/// The id of an item: its index (lists) or its key (maps), the other member absent.
inline TSItemId itemIdOf(const ITSListItem& item)
{
    return TSItemId{item.getIndex(), {}};
}
inline TSItemId itemIdOf(const ITSMapItem& item)
{
    return TSItemId{{}, item.getKey()};
}

class ITSList;
class ITSMap;

/// Told of a list's changes, synchronously on the thread that delivers them.
class ITSListObserver
{
public:
    virtual void onOpened(std::shared_ptr<ITSList> list) = 0;
    virtual void onItemAdded(const TSEventContext& context, std::shared_ptr<const ITSListItem> item) = 0;
    virtual void onItemRemoved(const TSEventContext& context, long long index,
                               std::shared_ptr<const ITSJsonObject> data) = 0;
    virtual void onItemUpdated(const TSEventContext& context, std::shared_ptr<const ITSListItem> item,
                               std::shared_ptr<const ITSJsonObject> previousData) = 0;
    virtual void onCollectionRemoved(const TSEventContext& context) = 0;
    virtual void onContextUpdated(const TSEventContext& context, std::shared_ptr<const ITSContext> collectionContext,
                                  std::shared_ptr<const ITSJsonObject> previousData) = 0;
    virtual void onErrorOccurred(const TErrorInfo& error) = 0;
    virtual void onSyncStateChanged(TSSubscriptionState state, std::string revision) = 0;
    virtual ~ITSListObserver() = default;
};

class ITSMapObserver
{
public:
    virtual void onOpened(std::shared_ptr<ITSMap> map) = 0;
    virtual void onItemAdded(const TSEventContext& context, std::shared_ptr<const ITSMapItem> item) = 0;
    virtual void onItemUpdated(const TSEventContext& context, std::shared_ptr<const ITSMapItem> item,
                               std::shared_ptr<const ITSJsonObject> previousData) = 0;
    virtual void onItemRemoved(const TSEventContext& context, const std::string& key,
                               std::shared_ptr<const ITSJsonObject> data) = 0;
    virtual void onCollectionRemoved(const TSEventContext& context) = 0;
    virtual void onContextUpdated(const TSEventContext& context, std::shared_ptr<const ITSContext> collectionContext,
                                  std::shared_ptr<const ITSJsonObject> previousData) = 0;
    virtual void onErrorOccurred(const TErrorInfo& error) = 0;
    virtual void onSyncStateChanged(TSSubscriptionState state, std::string revision) = 0;
    virtual ~ITSMapObserver() = default;
};

/// A list: items at indexes the data service assigns. Every future completes with a
/// `TSOperationResult`, never with an exception; bad arguments fail at once.
class ITSList
{
public:
    using ItemResult = TSOperationResult<std::shared_ptr<const ITSListItem>>;
    using ContextResult = TSOperationResult<std::shared_ptr<const ITSContext>>;
    using QueryOptions = ITSQueryOptions<std::int64_t>;
    using Paginator = ITSPaginator<std::shared_ptr<const ITSListItem>>;
    using Iterator = ITSIterator<std::shared_ptr<const ITSListItem>>;
    using PaginatorResult = TSOperationResult<std::shared_ptr<Paginator>>;
    using IteratorResult = TSOperationResult<std::shared_ptr<Iterator>>;

    virtual std::string getSid() const = 0;
    virtual std::string getUniqueName() const = 0;
    virtual std::string getPurpose() const = 0;
    virtual std::int64_t getExpirationDate() const = 0;
    virtual future<TSOperationResult<void>> setTtl(int ttl) = 0;
    virtual future<TSOperationResult<void>> setItemTtl(long long index, int ttl) = 0;
    /// A success may carry no item: the add is stored, but its answer could not be read and named
    /// no index. The item then reaches the observers with the service's event of it.
    virtual future<ItemResult> addItem(std::shared_ptr<ITSJsonObject> data,
                                       std::shared_ptr<TSListItemMetadata> metadata) = 0;
    virtual future<ItemResult> getItem(long long index) const = 0;
    virtual future<ItemResult> setItem(long long index, std::shared_ptr<ITSJsonObject> data,
                                       std::shared_ptr<TSListItemMetadata> metadata) = 0;
    virtual future<ItemResult> mutateItem(long long index, std::shared_ptr<ITSMutator> mutator,
                                          std::shared_ptr<TSListItemMetadata> metadata) = 0;
    virtual future<TSOperationResult<void>> removeItem(long long index) = 0;
    virtual future<TSOperationResult<void>> removeList() = 0;
    virtual future<ContextResult> getContext() const = 0;
    virtual future<TSOperationResult<void>> setContext(std::shared_ptr<ITSJsonObject> data) = 0;
    virtual future<ContextResult> mutateContext(std::shared_ptr<ITSMutator> mutator) = 0;
    /// The page of items that `options` describes, with the way to the pages beside it.
    virtual future<PaginatorResult> queryItems(const QueryOptions& options) const = 0;
    /// The first item that `options` describes, with the way to the items after it.
    virtual future<IteratorResult> getItems(const QueryOptions& options) const = 0;
    virtual void subscribe() = 0;
    virtual void unsubscribe() = 0;
    virtual ~ITSList() = default;
};

/// A map: items under keys the application chooses; `setItem` inserts or updates.
class ITSMap
{
public:
    using ItemResult = TSOperationResult<std::shared_ptr<const ITSMapItem>>;
    using ContextResult = TSOperationResult<std::shared_ptr<const ITSContext>>;
    using QueryOptions = ITSQueryOptions<std::string>;
    using Paginator = ITSPaginator<std::shared_ptr<const ITSMapItem>>;
    using Iterator = ITSIterator<std::shared_ptr<const ITSMapItem>>;
    using PaginatorResult = TSOperationResult<std::shared_ptr<Paginator>>;
    using IteratorResult = TSOperationResult<std::shared_ptr<Iterator>>;

    virtual std::string getSid() const = 0;
    virtual std::string getUniqueName() const = 0;
    virtual std::string getPurpose() const = 0;
    virtual std::int64_t getExpirationDate() const = 0;
    virtual future<TSOperationResult<void>> setTtl(int ttl) = 0;
    virtual future<TSOperationResult<void>> setItemTtl(const std::string& key, int ttl) = 0;
    virtual future<ItemResult> getItem(const std::string& key) const = 0;
    virtual future<ItemResult> setItem(const std::string& key, std::shared_ptr<ITSJsonObject> data,
                                       std::shared_ptr<TSMapItemMetadata> metadata) = 0;
    virtual future<ItemResult> mutateItem(const std::string& key, std::shared_ptr<ITSMutator> mutator,
                                          std::shared_ptr<TSMapItemMetadata> metadata) = 0;
    virtual future<TSOperationResult<void>> removeItem(const std::string& key) = 0;
    virtual future<TSOperationResult<void>> removeMap() = 0;
    virtual future<ContextResult> getContext() const = 0;
    virtual future<TSOperationResult<void>> setContext(std::shared_ptr<ITSJsonObject> data) = 0;
    virtual future<ContextResult> mutateContext(std::shared_ptr<ITSMutator> mutator) = 0;
    /// The page of items that `options` describes, with the way to the pages beside it.
    virtual future<PaginatorResult> queryItems(const QueryOptions& options) const = 0;
    /// The first item that `options` describes, with the way to the items after it.
    virtual future<IteratorResult> getItems(const QueryOptions& options) const = 0;
    virtual void subscribe() = 0;
    virtual void unsubscribe() = 0;
    virtual ~ITSMap() = default;
};

}  // namespace lumo
