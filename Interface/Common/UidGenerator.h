#pragma once

#include <string>

#include <boost/uuid/random_generator.hpp>

#include "Common/Locked.h"

namespace lumo {

/// Random identifiers: the 32 lower-case hexadecimal digits of a version-4 UUID, no hyphens.
///
/// Safe from any thread: the one generator draws its 16 random bytes under its lock. A failure
/// of the system's random source is thrown by the generator as it comes.
class UidGenerator
{
public:
    /// Appends 32 hex digits to `out`.
    static void generate(std::string& out);

    /// A fresh id; `capacity` only reserves room, the result is always 32 characters.
    static std::string get(size_t capacity = 32);

    /// `prefix` followed by 32 hex digits.
    static std::string getWithPrefix(std::string&& prefix);

    /// "RQ" followed by 32 hex digits: the id of a message of the realtime connection.
    static std::string getRequestId();

    static Locked<boost::uuids::random_generator_pure> uuidGenerator;
};

}  // namespace lumo
