#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "Sync/ITSItemQuery.h"

namespace lumo {

/// An item query: where it starts, in which order it runs, how many items a page holds and in
/// which order a page is sorted. K is the item key: a signed 64-bit index for lists, a string
/// for maps, where an empty key counts as no start.
template <typename K>
struct TSQueryOptions : ITSQueryOptions<K>
{
    bool startSpecified = false;
    K start{};
    std::int32_t order = 0;  // 0 ascending, 1 descending
    std::uint64_t size = 50;
    bool sortSpecified = false;
    std::int32_t sort = 0;

    void setStart(K key)
    {
        startSpecified = true;
        start = std::move(key);
    }
    void setOrder(std::int32_t value) { order = value; }
    /// A page size of 0 is ignored: a page holds at least one item.
    void setPageSize(std::uint64_t value)
    {
        if (value != 0)
            size = value;
    }
    void setPageSort(std::int32_t value)
    {
        sortSpecified = true;
        sort = value;
    }

    bool startPositionSpecified() const override
    {
        if constexpr (std::is_same_v<K, std::string>)
            return startSpecified && !start.empty();
        else
            return startSpecified;
    }
    /// The stored value, whether a start was set or not.
    const K& startPosition() const override { return start; }
    TSQueryOrder queryOrder() const override { return static_cast<TSQueryOrder>(order); }
    std::uint64_t pageSize() const override { return size; }
    /// The page sort that was set; without one, a page is sorted in the query's order.
    TSItemOrder pageSort() const override
    {
        if (sortSpecified)
            return static_cast<TSItemOrder>(sort);
        return order != 0 ? TSItemOrder::Descending : TSItemOrder::Ascending;
    }
};

}  // namespace lumo
