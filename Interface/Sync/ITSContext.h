#pragma once

#include <memory>

#include "Common/Json.h"

namespace lumo {

/// A list's or map's context: one JSON document kept beside the items.
class ITSContext
{
public:
    virtual std::shared_ptr<ITSJsonObject> getData() const = 0;
    virtual ~ITSContext() = default;
};

}  // namespace lumo
