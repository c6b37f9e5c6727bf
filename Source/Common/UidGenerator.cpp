/*
 * Produces random identifiers: a shared random UUID generator gives 16 bytes, written as 32
 * lowercase hex digits after an optional prefix.
 */
#include "Common/UidGenerator.h"

#include <boost/uuid/uuid.hpp>

namespace lumo {

Locked<boost::uuids::random_generator_pure> UidGenerator::uuidGenerator;

void UidGenerator::generate(std::string& out)
{
    boost::uuids::uuid uuid;
    {
        std::lock_guard<std::mutex> lock(uuidGenerator.mutex);
        // Only drawing the UUID needs the lock, so the formatting runs outside it.
        uuid = uuidGenerator.value();
    }
    static constexpr char digits[] = "0123456789abcdef";
    for (const auto byte : uuid) {
        // The high nibble is written first, so a byte 0xa5 appends "a5".
        out.push_back(digits[(byte >> 4) & 0x0f]);
        out.push_back(digits[byte & 0x0f]);
    }
}

std::string UidGenerator::get(size_t capacity)
{
    std::string id;
    id.reserve(capacity);
    generate(id);
    return id;
}

std::string UidGenerator::getWithPrefix(std::string&& prefix)
{
    std::string id(prefix);
    id.reserve(prefix.size() + 36);
    generate(id);
    return id;
}

std::string UidGenerator::getRequestId()
{
    // Request ids are "RQ" followed by the hex digits.
    return getWithPrefix("RQ");
}

}  // namespace lumo
