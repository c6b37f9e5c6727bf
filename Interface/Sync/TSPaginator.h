#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "Common/Executor.h"
#include "Common/TFuture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSItemQuery.h"
#include "Sync/SyncErrors.h"

namespace lumo {

/// One page of a list or map, gathered one item at a time from its object: `pageSize` items and
/// one more, fetched only to learn whether another page follows. Pages are found by item ids
/// alone, so a page stays valid while the collection changes around it.
///
/// A page is written only while it is gathered, one step at a time, each step a pool task of its
/// own; the caller gets it only through the page future, after the last write, so reading it
/// needs no lock.
template <typename Item>
class TSPaginator : public ITSPaginator<Item>
{
public:
    using PageResult = typename ITSPaginator<Item>::PageResult;
    using Provider = ITSItemQueryProvider<Item>;

    /// A page of `pageSize` items fetched in `currentOrder` from `from` (counting `from` itself
    /// when `inclusive`); `queryOrder` is the order the application asked for, the same for every
    /// page of one query. The future resolves once the page is complete; it fails only when an
    /// item could not be had for another reason than the end of the collection.
    static future<PageResult> createAsyncInternal(SharedExecutor executor, TSQueryOrder queryOrder,
                                                  TSQueryOrder currentOrder, TSItemOrder pageSort, TSItemId from,
                                                  std::uint64_t pageSize, std::shared_ptr<Provider> provider,
                                                  bool inclusive)
    {
        auto page = std::make_shared<promise<PageResult>>(executors::Sync::get());
        auto paginator = std::shared_ptr<TSPaginator>(
            new TSPaginator(std::move(executor), queryOrder, currentOrder, pageSort, pageSize, std::move(provider)));
        auto result = page->get_future();
        chainedPopulator(std::move(page), std::move(paginator), std::move(from), inclusive);
        return result;
    }

    std::vector<Item> getItems() const override { return std::vector<Item>(_items.begin(), _items.end()); }
    bool hasNextPage() const override { return nextCursor().has_value(); }
    bool hasPreviousPage() const override { return previousCursor().has_value(); }
    std::uint64_t getPageSize() const override { return _pageSize; }

    future<PageResult> requestNextPage() const override
    {
        const auto cursor = nextCursor();
        if (!cursor) {
            return failed("Pagination is already at the very last page");
        }
        return createAsyncInternal(_executor, _queryOrder, _queryOrder, _pageSort, *cursor, _pageSize, _provider,
                                   false);
    }

    future<PageResult> requestPreviousPage() const override
    {
        const auto cursor = previousCursor();
        if (!cursor) {
            return failed("Pagination is already at the very first page");
        }
        const auto opposite = _queryOrder == TSQueryOrder::Ascending ? TSQueryOrder::Descending : TSQueryOrder::Ascending;
        return createAsyncInternal(_executor, _queryOrder, opposite, _pageSort, *cursor, _pageSize, _provider, false);
    }

private:
    TSPaginator(SharedExecutor executor, TSQueryOrder queryOrder, TSQueryOrder currentOrder, TSItemOrder pageSort,
                std::uint64_t pageSize, std::shared_ptr<Provider> provider)
        : _executor(std::move(executor)), _queryOrder(queryOrder), _currentOrder(currentOrder), _pageSort(pageSort),
          _pageSize(usablePageSize(pageSize)), _provider(std::move(provider))
    {
    }

    /// At least one item, and room to count the look-ahead item.
    static std::uint64_t usablePageSize(std::uint64_t requested)
    {
        constexpr auto largest = std::numeric_limits<std::uint64_t>::max() - 1;
        return requested == 0 ? 1 : (requested > largest ? largest : requested);
    }

    static bool isSet(const TSItemId& id) { return id.index.has_value() || id.key.has_value(); }

    bool forward() const { return _currentOrder == _queryOrder; }
    optional<TSItemId> cursor(const TSItemId& id) const { return isSet(id) ? optional<TSItemId>(id) : optional<TSItemId>(); }
    optional<TSItemId> nextCursor() const { return cursor(forward() ? _pageEndId : _pageStartId); }
    optional<TSItemId> previousCursor() const { return cursor(forward() ? _pageStartId : _pageEndId); }

    future<PageResult> failed(const char* message) const
    {
        promise<PageResult> answer(_executor);
        answer.set_value(PageResult::failed(TErrorInfo(0, SyncError::AT_END, message)));
        return answer.get_future();
    }

    /// One gathering step: asks for the item next to `from`; its answer, on the object's pool,
    /// takes the items the provider knows at once to follow it, and either completes the page or
    /// takes the next step from the last item taken. So a page the object's cache holds costs one
    /// pool task, not one per item.
    static void chainedPopulator(std::shared_ptr<promise<PageResult>> page, std::shared_ptr<TSPaginator> paginator,
                                 TSItemId from, bool inclusive)
    {
        auto& provider = *paginator->_provider;
        const bool ascending = paginator->_currentOrder == TSQueryOrder::Ascending;
        auto item = ascending ? provider.queryNextItem(from, inclusive) : provider.queryPreviousItem(from, inclusive);
        // A step the pool never runs (the client's shutdown stopped it) still answers the page.
        auto dropped = [page](const std::exception_ptr&) {
            page->set_value(PageResult::failed(TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE)));
        };
        item.then([page = std::move(page), paginator = std::move(paginator), fromSet = isSet(from),
                   ascending](const TSOperationResult<Item>& result) mutable {
            if (!result.success) {
                // The end of the collection ends the page; any other failure fails it, since a
                // short page without a cursor would read as the end.
                if (result.error.code == SyncError::AT_END) {
                    page->set_value(PageResult::succeeded(paginator));
                } else {
                    page->set_value(PageResult::failed(result.error));
                }
                return;
            }
            if (!result.value) {
                page->set_value(PageResult::failed(TErrorInfo(0, SyncError::INTERNAL, "Item query answered no item")));
                return;
            }
            if (paginator->step(result.value, fromSet)) {
                page->set_value(PageResult::succeeded(paginator));
                return;
            }
            auto next = itemIdOf(*result.value);
            const auto direction = ascending ? TSQueryOrder::Ascending : TSQueryOrder::Descending;
            for (const auto& known : paginator->_provider->knownItemsAfter(next, direction, paginator->wanted())) {
                if (!known) {
                    break;
                }
                if (paginator->step(known, true)) {
                    page->set_value(PageResult::succeeded(paginator));
                    return;
                }
                next = itemIdOf(*known);
            }
            chainedPopulator(std::move(page), std::move(paginator), std::move(next), false);
        }).then([] {}, dropped);
    }

    /// The items still to fetch: the rest of the page and the look-ahead.
    std::uint64_t wanted() const { return _pageSize + 1 - _items.size(); }

    /// Takes one fetched item; true once the page is complete.
    bool step(const Item& item, bool fromSet)
    {
        if (_items.empty() && fromSet) {
            _pageStartId = itemIdOf(*item);
        }
        // Items keep the page's sort whichever way they are fetched (a fetch order other than
        // ascending or descending always inserts at the front).
        const bool atBack = (_currentOrder == TSQueryOrder::Ascending && _pageSort == TSItemOrder::Ascending) ||
                            (_currentOrder == TSQueryOrder::Descending && _pageSort == TSItemOrder::Descending);
        if (_items.size() < _pageSize) {
            if (atBack) {
                _items.push_back(item);
            } else {
                _items.push_front(item);
            }
            return false;
        }
        // The look-ahead: another item follows the last one kept, which is the end cursor.
        _pageEndId = itemIdOf(atBack ? *_items.back() : *_items.front());
        return true;
    }

    const SharedExecutor _executor;
    const TSQueryOrder _queryOrder;
    const TSQueryOrder _currentOrder;
    const TSItemOrder _pageSort;
    const std::uint64_t _pageSize;
    const std::shared_ptr<Provider> _provider;
    std::deque<Item> _items;
    TSItemId _pageStartId;
    TSItemId _pageEndId;
};

}  // namespace lumo
