#pragma once

// Walking a list or a map: item by item (iterators) or a page at a time (paginators). Both rest
// on one question the list or map object answers: which item comes next from a position.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/TFuture.h"
#include "Sync/ResponseReaders.h"
#include "Sync/TSOperationResult.h"

namespace lumo {

/// The order of the items inside one page.
enum class TSItemOrder : int
{
    Ascending = 0,
    Descending = 1,
};

/// Answers the item next to a position, in either direction, counting the position itself when
/// `inclusive`. Item is a shared pointer to a const list item or map item. Implemented by the
/// list and map objects; every failure is a failed result, never an exception.
template <typename Item>
class ITSItemQueryProvider
{
public:
    virtual future<TSOperationResult<Item>> queryPreviousItem(TSItemId from, bool inclusive) = 0;
    virtual future<TSOperationResult<Item>> queryNextItem(TSItemId from, bool inclusive) = 0;
    /// The items that follow the item `from` in `order` (ascending or descending), each what the
    /// next exclusive query from the one before would answer, as far as that is known at once
    /// without asking anyone; at most `count`. Nothing means: ask item by item.
    virtual std::vector<Item> knownItemsAfter(const TSItemId& /*from*/, TSQueryOrder /*order*/, std::uint64_t /*count*/)
    {
        return {};
    }
    virtual ~ITSItemQueryProvider() = default;
};

/// The options of one item query. K is the item key: a signed 64-bit index for lists, a string
/// for maps (where an empty key means no start).
template <typename K>
class ITSQueryOptions
{
public:
    virtual bool startPositionSpecified() const = 0;
    virtual const K& startPosition() const = 0;
    virtual TSQueryOrder queryOrder() const = 0;
    virtual std::uint64_t pageSize() const = 0;
    virtual TSItemOrder pageSort() const = 0;
    virtual ~ITSQueryOptions() = default;
};

/// One page of items, and the way to the pages beside it. Immutable once its future resolved.
template <typename Item>
class ITSPaginator
{
public:
    using PageResult = TSOperationResult<std::shared_ptr<ITSPaginator<Item>>>;

    virtual std::vector<Item> getItems() const = 0;
    virtual bool hasNextPage() const = 0;
    virtual bool hasPreviousPage() const = 0;
    virtual std::uint64_t getPageSize() const = 0;
    virtual future<PageResult> requestNextPage() const = 0;
    virtual future<PageResult> requestPreviousPage() const = 0;
    virtual ~ITSPaginator() = default;
};

/// One item of a traversal, and the way to the item after it. Immutable.
template <typename Item>
class ITSIterator
{
public:
    using IteratorResult = TSOperationResult<std::shared_ptr<ITSIterator<Item>>>;

    virtual Item getItem() const = 0;
    virtual future<IteratorResult> requestNextItem() const = 0;
    virtual ~ITSIterator() = default;
};

}  // namespace lumo
