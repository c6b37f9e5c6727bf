#pragma once

#include <memory>
#include <utility>

#include "Common/TFuture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSItemQuery.h"
#include "Sync/SyncErrors.h"

namespace lumo {

/// One item of a traversal of a list or map, and the way to the item after it in the same
/// direction. Immutable, so any thread may use it; it keeps its object alive.
template <typename Item>
class TSIterator : public ITSIterator<Item>
{
public:
    using IteratorResult = typename ITSIterator<Item>::IteratorResult;
    using Provider = ITSItemQueryProvider<Item>;

    /// The item next to `from` in `order` (counting `from` itself when `inclusive`; every order
    /// but ascending walks descending). The future resolves on the object's pool; a failure
    /// carries the item query's own error.
    static future<IteratorResult> createAsyncInternal(TSQueryOrder order, TSItemId from, bool inclusive,
                                                      std::shared_ptr<Provider> provider)
    {
        auto item = order == TSQueryOrder::Ascending ? provider->queryNextItem(from, inclusive)
                                                     : provider->queryPreviousItem(from, inclusive);
        return item.then([order, provider = std::move(provider)](const TSOperationResult<Item>& result) {
            if (!result.success) {
                return IteratorResult::failed(result.error);
            }
            if (!result.value) {
                return IteratorResult::failed(TErrorInfo(0, SyncError::INTERNAL, "Item query answered no item"));
            }
            return IteratorResult::succeeded(std::shared_ptr<ITSIterator<Item>>(
                new TSIterator(order, result.value, idFromItem(result.value), provider)));
        });
    }

    static TSItemId idFromItem(const Item& item) { return itemIdOf(*item); }

    Item getItem() const override { return _item; }

    future<IteratorResult> requestNextItem() const override
    {
        return createAsyncInternal(_order, _id, false, _provider);
    }

private:
    TSIterator(TSQueryOrder order, Item item, TSItemId id, std::shared_ptr<Provider> provider)
        : _order(order), _item(std::move(item)), _id(std::move(id)), _provider(std::move(provider))
    {
    }

    const TSQueryOrder _order;
    const Item _item;
    const TSItemId _id;
    const std::shared_ptr<Provider> _provider;
};

}  // namespace lumo
