#pragma once

#include "Sync/ITSClient.h"
#include "Sync/TSQueryOptions.h"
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

}  // namespace lumo
