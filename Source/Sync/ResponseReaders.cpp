#include "Sync/ResponseReaders.h"

#include <cctype>
#include <stdexcept>

#include "Common/JsonObject.h"
#include "Common/Log.h"

namespace lumo {

namespace {

/// Reads `count` decimal digits at `pos`; false when they are not all digits.
bool digits(const std::string& text, std::size_t& pos, std::size_t count, int& out)
{
    if (pos + count > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool literal(const std::string& text, std::size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c) {
        return false;
    }
    ++pos;
    return true;
}

/// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

long dateStringToTime(const std::string& text)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool ok = digits(text, pos, 4, year) && literal(text, pos, '-') && digits(text, pos, 2, month) &&
              literal(text, pos, '-') && digits(text, pos, 2, day) && literal(text, pos, 'T') &&
              digits(text, pos, 2, hour) && literal(text, pos, ':') && digits(text, pos, 2, minute) &&
              literal(text, pos, ':') && digits(text, pos, 2, second);
    if (ok && pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        ok = pos > start;
    }
    ok = ok && literal(text, pos, 'Z') && pos == text.size();
    ok = ok && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour < 24 &&
         minute < 60 && second < 61;
    if (!ok) {
        TLPlainLogLineHelper(TLLogLevel::warning)("dateStringToTime", 0) << "Not a service date-time: '" << text << "'";
        return 0;
    }
    return static_cast<long>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                             hour * 3600 + minute * 60 + second);
}

std::int64_t readExpirationDate(const JsonHelper& json)
{
    return json.hasNonNull("date_expires") ? dateStringToTime(json.get<std::string>("date_expires")) : 0;
}

namespace {

/// The parsed tree behind `json`, read where it lies: the value model's getters hand out deep
/// copies, which would copy a whole page several times over.
const nlohmann::json& treeOf(const JsonHelper& json)
{
    const auto* concrete = dynamic_cast<const JsonObject*>(json.object().get());
    if (!concrete) {
        throw std::logic_error("Supplied object is invalid");
    }
    return concrete->json();
}

/// Member `key` of `object` read as `T` by the value model's own rules, with the helper's text
/// when it is absent or of another kind.
template <typename T>
T member(const nlohmann::json& object, const std::string& key)
{
    const auto found = object.find(key);
    T out{};
    if (found == object.end() || !JsonValue(*found).get(out)) {
        throw std::logic_error("Incorrect value type for key: " + key);
    }
    return out;
}

/// Text member `key` of `object`, copied once straight from the tree, or moved out of `owned`
/// (the same object, writable) when given.
std::string text(const nlohmann::json& object, const std::string& key, nlohmann::json* owned = nullptr)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        throw std::logic_error("Incorrect value type for key: " + key);
    }
    if (owned) {
        return std::move((*owned)[key].get_ref<std::string&>());
    }
    return found->get_ref<const std::string&>();
}

}  // namespace

std::vector<std::shared_ptr<TSItemQueryResult>> extractItemList(const JsonHelper& json, TSObjectType type)
{
    static const std::string key = "items";
    std::vector<std::shared_ptr<TSItemQueryResult>> items;
    const auto& tree = treeOf(json);
    const auto list = tree.find(key);
    if (list == tree.end() || list->is_null()) {
        return items;
    }
    if (!list->is_array()) {
        throw std::logic_error("Given key does not map to an array: " + key);
    }
    // A parsed answer that nobody else holds is dropped once read: its items' texts and data
    // move out of it instead of being copied (the tree itself was made writable by its parser).
    auto* const owned = json.object().use_count() == 1 ? &const_cast<nlohmann::json&>(*list) : nullptr;
    items.reserve(list->size());
    for (std::size_t n = 0; n < list->size(); ++n) {
        const auto& element = (*list)[n];
        if (!element.is_object()) {
            throw std::logic_error("Supplied value is not an object");
        }
        nlohmann::json* const writable = owned ? &(*owned)[n] : nullptr;
        auto record = std::make_shared<TSItemQueryResult>();
        record->url = text(element, "url", writable);
        if (type == TSObjectType::List) {
            record->itemId.index = member<long long>(element, "index");
        } else if (type == TSObjectType::Map) {
            record->itemId.key = text(element, "key", writable);
        }
        record->revision = text(element, "revision");
        record->lastEventId = member<int>(element, "last_event_id");
        const auto data = element.find("data");
        if (data == element.end() || !data->is_object()) {
            throw std::logic_error("Incorrect value type for key: data");
        }
        record->data = writable ? std::make_shared<JsonObject>(std::move((*writable)["data"]))
                                : std::make_shared<JsonObject>(*data);
        const auto expires = element.find("date_expires");
        if (expires != element.end() && !expires->is_null()) {
            record->expirationDate = dateStringToTime(text(element, "date_expires"));
        }
        items.push_back(std::move(record));
    }
    return items;
}

}  // namespace lumo
