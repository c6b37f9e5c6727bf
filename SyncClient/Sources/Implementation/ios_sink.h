#pragma once

#include <spdlog/sinks/sink.h>

#include <string>

namespace spdlog::sinks {

/// The one sink of the process-wide logger "lumo", standing in for the system log.
///
/// On Linux every record becomes one line "<<<tag>>> - message" on standard error, written with
/// a single call so lines from the logging thread never interleave. The record's level, time and
/// logger name are not written: the core has already composed the whole line. Patterns and
/// formatters are ignored. Called only from the logging library's worker thread.
class ios_sink : public sink
{
public:
    explicit ios_sink(std::string tag);

    void log(const details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<formatter> sink_formatter) override;

private:
    std::string tag_;
};

}  // namespace spdlog::sinks
