#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Json.h"

namespace lumo {

/// How an object is to be opened: by SID or unique name, in which mode, with which initial
/// values. The platform layer implements it; the sync client only reads it.
class ITSOpenOptions
{
public:
    enum class OpenMode : std::int32_t
    {
        OpenOrCreate = 0,
        OpenExisting = 1,
        CreateNew = 2,
    };

    /// Whether a list or map open brings the collection's items along.
    enum class Strategy : int
    {
        OnDemand = 0,  ///< items are read later, when asked for
        Prefetch = 1,  ///< the open answer carries the items
    };

    virtual const std::string& sidOrUniqueName() const = 0;
    virtual OpenMode openMode() const = 0;
    virtual const std::string& purpose() const = 0;
    virtual std::shared_ptr<ITSJsonObject> context() const = 0;
    virtual std::shared_ptr<ITSJsonObject> data() const = 0;
    virtual Strategy strategy() const = 0;
    /// Seconds; -1 when not set.
    virtual std::int32_t ttl() const = 0;
    virtual ~ITSOpenOptions() = default;
};

}  // namespace lumo
