#pragma once

#include "Common/Log.h"

#include <string>

namespace lumo::platform {

/// One line of the API layer's log, with its prefix. Any thread.
inline void logLine(lumo::TLLogLevel level, const std::string& text)
{
    lumo::TLPlainLogLineHelper(level)("Sync-iOS", 0) << text;
}

}  // namespace lumo::platform
