#pragma once

#include "Common/Log.h"

// One log line of the current object (its prefix and object id): PW_LOG(debug) << "text";
// Below the logger's level the statement's arguments are not evaluated.
#define PW_LOG(level) \
    TL_LOG_IF_ENABLED(::lumo::TLLogLevel::level, ::lumo::TLLogLineHelper(this, ::lumo::TLLogLevel::level))
// One log line of another loggable object.
#define PW_LOG_OF(object, level) \
    TL_LOG_IF_ENABLED(::lumo::TLLogLevel::level, ::lumo::TLLogLineHelper(object, ::lumo::TLLogLevel::level))
