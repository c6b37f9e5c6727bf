#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/common.h>

namespace lumo::test {

/// Registers the process-wide logger "lumo" (synchronous, level trace) for the life of the object
/// and keeps every line it writes meanwhile in memory; the logger is dropped again on destruction.
/// Make one per test that looks at log lines. Lines are the composed text the library hands over
/// ("<thread> | <id> | <prefix> | <message>").
///
/// Pool threads may still hold the logger and write after the capture has ended: the logger and
/// its sink are made once and live as long as the process, and the sink hands each line to the
/// current capture, if any, under its lock. So ending a capture frees nothing that a writer may
/// still be using, and a late line is dropped.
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
    bool waitFor(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::minutes(1)) const;

    void clear();

    /// A thread held at a named point: the first thread that writes a line containing the
    /// fragment (after `holdAt`) waits in that call until `open`. Other threads log on meanwhile.
    class Hold
    {
    public:
        explicit Hold(std::string fragment) : fragment(std::move(fragment)) {}
        /// Lets the held thread go on (and any later one pass).
        void open();
        /// Waits until a thread is held, at most `limit` (a guard that only ends a hung test).
        bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::minutes(1));

        const std::string fragment;

    private:
        friend class LogCapture;
        /// Takes the calling thread when it is the first to reach the point; false otherwise.
        bool take();
        /// Waits for `open` (30 s at most, so a test that forgot it still ends).
        void wait();

        std::mutex _mutex;
        std::condition_variable _changed;
        bool _held = false;
        bool _opened = false;
    };

    /// Holds the first thread that logs a line containing `fragment` until the hold is opened;
    /// every hold is opened when the capture ends, so a test that stops early leaves no thread
    /// waiting.
    std::shared_ptr<Hold> holdAt(std::string fragment);

    class Sink;
    class Gate;

private:
    struct Lines;
    std::shared_ptr<Lines> _lines;
    std::vector<std::shared_ptr<Hold>> _holds;
};

/// Opens the hold and joins the thread it holds, also when the test leaves early.
struct OpenAndJoin
{
    LogCapture::Hold& hold;
    std::thread& thread;
    ~OpenAndJoin() { finish(); }
    void finish()
    {
        hold.open();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace lumo::test
