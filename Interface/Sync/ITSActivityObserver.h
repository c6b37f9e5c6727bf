#pragma once

#include "Common/ErrorInfo.h"

namespace lumo {

/// The base of what data-service activities report to their object, keyed by request id.
class ITSActivityObserver
{
public:
    virtual void onErrorOccurred(int requestId, const TErrorInfo& error) = 0;
    virtual ~ITSActivityObserver() = default;
};

}  // namespace lumo
