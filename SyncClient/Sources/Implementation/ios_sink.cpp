/*
 * Writes each log record's payload to standard error as one tagged line, with no formatting of
 * level, time or logger name.
 */
#include "ios_sink.h"

#include <cstdio>

namespace spdlog::sinks {

ios_sink::ios_sink(std::string tag)
    : tag_(std::move(tag))
{
}

void ios_sink::log(const details::log_msg& msg)
{
    std::string line;
    // 10 covers "<<<" (3), ">>> - " (6) and the newline (1), so the line is built with one
    // allocation.
    line.reserve(tag_.size() + msg.payload.size() + 10);
    line.append("<<<").append(tag_).append(">>> - ");
    line.append(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    // One fwrite of the whole line keeps it from being split by other output.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void ios_sink::flush()
{
    std::fflush(stderr);
}

void ios_sink::set_pattern(const std::string&) {}

void ios_sink::set_formatter(std::unique_ptr<formatter>) {}

}  // namespace spdlog::sinks
