#pragma once

#include "Sync/ITSClient.h"
#include "Sync/ITSItemQuery.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace lumo {

/// What the open options object writes and the sync client reads: a plain record whose readers
/// answer each field unchanged.
struct TSOpenOptions : ITSOpenOptions
{
    std::string sidOrUniqueNameValue;
    std::int32_t openModeValue = ITSOpenOptions::CreateNew;
    Strategy strategyValue = Strategy::OnDemand;
    std::string purposeValue;
    std::shared_ptr<ITSJsonObject> contextValue;
    std::shared_ptr<ITSJsonObject> dataValue;
    std::int32_t ttlValue = -1;

    const std::string& sidOrUniqueName() const override { return sidOrUniqueNameValue; }
    std::int32_t openMode() const override { return openModeValue; }
    const std::string& purpose() const override { return purposeValue; }
    std::shared_ptr<ITSJsonObject> context() const override { return contextValue; }
    std::shared_ptr<ITSJsonObject> data() const override { return dataValue; }
    Strategy strategy() const override { return strategyValue; }
    std::int32_t ttl() const override { return ttlValue; }
};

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
