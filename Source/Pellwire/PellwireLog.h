#pragma once

#include "Common/Log.h"

// One log line of the current object (its prefix and object id): PW_LOG(debug) << "text";
#define PW_LOG(level) ::lumo::TLLogLineHelper(this, ::lumo::TLLogLevel::level)
// One log line of another loggable object.
#define PW_LOG_OF(object, level) ::lumo::TLLogLineHelper(object, ::lumo::TLLogLevel::level)
