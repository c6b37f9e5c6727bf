#pragma once

#include "Common/Log.h"

#include <spdlog/spdlog.h>

namespace lumo::pellwire {

/// Whether a line of `level` would reach the process-wide logger (or its backtrace).
///
/// Lines written for every message are guarded by it: building a line streams, copies and, for
/// frames, masks the text before the logger drops it, which costs far more than asking first.
inline bool websocketLogs(TLLogLevel level)
{
    auto logger = spdlog::get(TLLog::LOGGER_NAME);
    return logger && (logger->should_log(static_cast<spdlog::level::level_enum>(level)) || logger->should_backtrace());
}

}  // namespace lumo::pellwire
