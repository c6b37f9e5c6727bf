#pragma once

#include <spdlog/common.h>

#include <string>

namespace lumo::platform {

/// Creates the process-wide logger "lumo" when the registry holds none: asynchronous, blocking
/// when its queue is full, fed by the logging library's global pool (8192 entries, one worker
/// thread, created when missing), with one `ios_sink` tagged `tag`. A logger that exists is kept
/// with its sink. Then sets the global pattern "[%n] [%l] %v" and the global `level`, and logs
/// "Logging initialized" at debug level.
/// Failures of the logging library are swallowed: logging is never a reason to fail start-up.
/// Any thread.
void setUpLogging(const std::string& tag, spdlog::level::level_enum level);

/// Drops every logger from the registry, as a client's shutdown does; lines are dropped until the
/// next `setUpLogging`. The logging library's own default logger stays. Any thread.
void dropLoggers();

}  // namespace lumo::platform
