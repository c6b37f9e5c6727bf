/*
 * Orders strings byte by byte as unsigned values, putting a shorter prefix first, and works out
 * which ends of an ordered range a query page reaches.
 */
#include "Sync/TSEntityCache.h"

#include <cstring>

namespace lumo {

bool BackendCompatibleComparator<std::string>::operator()(const std::string& left, const std::string& right) const
{
    const auto common = std::min(left.size(), right.size());
    // memcmp compares as unsigned char, whatever the signedness of char.
    const int order = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
    return order != 0 ? order < 0 : left.size() < right.size();
}

TSPageEnds pageEnds(TSQueryOrder order, bool hasPreviousToken, bool hasNextToken)
{
    const bool hasTokenBefore = order == TSQueryOrder::Ascending ? hasPreviousToken : hasNextToken;
    const bool hasTokenAfter = order == TSQueryOrder::Ascending ? hasNextToken : hasPreviousToken;
    // A side without a token is an end that the page reaches. Descending swaps the tokens, so with
    // only a next token the result is {false, true}.
    return TSPageEnds{!hasTokenBefore, !hasTokenAfter};
}

}  // namespace lumo
