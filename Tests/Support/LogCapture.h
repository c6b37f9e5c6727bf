#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace lumo::test {

/// Registers the process-wide logger "lumo" (synchronous, level trace) with a sink that keeps every
/// line in memory, for the life of the object; the logger is dropped again on destruction.
/// Make one per test that looks at log lines. Lines are the composed text the library hands over
/// ("<thread> | <id> | <prefix> | <message>").
class LogCapture
{
public:
    struct Line
    {
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every line so far, in order.
    std::vector<Line> lines() const;

    /// The message part of every line whose prefix column is `prefix`, in order.
    std::vector<std::string> messages(const std::string& prefix) const;

    /// Whether some line contains `fragment`.
    bool contains(const std::string& fragment) const;

    /// Waits until some line contains `fragment`, at most `limit` (a safety net for lines written
    /// on pool threads; a test never relies on the wait running out).
    bool waitFor(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> _sink;
};

}  // namespace lumo::test
