/*
 * Fake query options for tests: plain public fields that the ITSQueryOptions overrides return
 * unchanged. The constructor sets a start position and marks it present; fromEnd leaves start
 * default and absent. Any field left unset keeps its default: page size 50, ascending query order
 * and ascending item sort.
 */
#pragma once

// Item query options as an application would hand them in: plain fields behind the interface.

#include <cstdint>
#include <utility>

#include "Sync/ITSItemQuery.h"

namespace lumo::sync_test {

template <typename K>
class FakeQueryOptions : public ITSQueryOptions<K>
{
public:
    FakeQueryOptions() = default;
    /// Options with a start position.
    FakeQueryOptions(K start, std::uint64_t pageSize, TSQueryOrder order = TSQueryOrder::Ascending,
                     TSItemOrder sort = TSItemOrder::Ascending)
        : start(std::move(start)), hasStart(true), size(pageSize), order(order), sort(sort)
    {
    }
    /// Options without a start position.
    static FakeQueryOptions fromEnd(std::uint64_t pageSize, TSQueryOrder order = TSQueryOrder::Ascending,
                                    TSItemOrder sort = TSItemOrder::Ascending)
    {
        // Default-constructed, so start stays K{} and hasStart false; startPosition() still
        // returns that value, for example 0 with the list alias.
        FakeQueryOptions options;
        options.size = pageSize;
        options.order = order;
        options.sort = sort;
        return options;
    }

    bool startPositionSpecified() const override { return hasStart; }
    const K& startPosition() const override { return start; }
    TSQueryOrder queryOrder() const override { return order; }
    std::uint64_t pageSize() const override { return size; }
    TSItemOrder pageSort() const override { return sort; }

    K start{};
    bool hasStart = false;
    // Used only when built by the default constructor; both other paths overwrite it with
    // pageSize.
    std::uint64_t size = 50;
    TSQueryOrder order = TSQueryOrder::Ascending;
    TSItemOrder sort = TSItemOrder::Ascending;
};

using FakeListQueryOptions = FakeQueryOptions<std::int64_t>;
using FakeMapQueryOptions = FakeQueryOptions<std::string>;

}  // namespace lumo::sync_test
