#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Json.h"
#include "Common/TOptional.h"
#include "Sync/JsonHelper.h"

namespace lumo {

/// The collection resource a collection request addresses.
enum class TSObjectType : int
{
    List = 1,
    Map = 2,
};

/// An item's identity: the index of a list item or the key of a map item.
struct TSItemId
{
    optional<std::int64_t> index;
    optional<std::string> key;
};

/// The order of an item query.
enum class TSQueryOrder : int
{
    Ascending = 0,
    Descending = 1,
};

/// One item as the data service listed it.
struct TSItemQueryResult
{
    TSItemId itemId;
    std::string url;
    std::shared_ptr<ITSJsonObject> data;
    std::string revision;
    std::int32_t lastEventId = 0;
    std::int64_t expirationDate = 0;  ///< seconds since the epoch; 0 = none
};

/// Seconds since the epoch (UTC, whatever the process time zone) of a service date-time
/// "YYYY-MM-DDThh:mm:ss[.fraction]Z"; the fraction is dropped. Any other text gives 0 and a
/// warning line.
long dateStringToTime(const std::string& text);

/// The "date_expires" member in epoch seconds, or 0 when it is absent or null; throws
/// `std::logic_error` when it is there but not a string.
std::int64_t readExpirationDate(const JsonHelper& json);

/// The records of the "items" array of a collection answer, in array order; empty when there
/// is no "items" or it is null. Throws `std::logic_error` when the array or one item is
/// malformed, losing the whole list.
std::vector<std::shared_ptr<TSItemQueryResult>> extractItemList(const JsonHelper& json, TSObjectType type);

}  // namespace lumo
