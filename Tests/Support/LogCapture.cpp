#include "Support/LogCapture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace lumo::test {

/// What one capture has seen; written only under the sink's lock.
struct LogCapture::Lines
{
    std::vector<Line> lines;
};

/// The one sink of the process's capturing logger: hands each line to the current capture.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    void attach(const std::shared_ptr<Lines>& target)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _target = target;
    }

    void detach(const std::shared_ptr<Lines>& target)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_target == target) {
            _target.reset();
        }
    }

    template <typename F>
    auto read(const Lines& lines, F&& f) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return f(lines.lines);
    }

    void clear(Lines& lines)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        lines.lines.clear();
    }

    template <typename Pred>
    bool waitUntil(const Lines& lines, Pred pred, std::chrono::milliseconds limit) const
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _added.wait_for(lock, limit, [&] { return pred(lines.lines); });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_target) {
            _target->lines.push_back(Line{msg.level, std::string(msg.payload.data(), msg.payload.size())});
            _added.notify_all();
        }
    }

    void flush_() override {}

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _added;
    std::shared_ptr<Lines> _target;
};

/// The second sink of the capturing logger: holds a thread at a line that an open hold names.
/// Its own lock is only held to look the holds up, never while a thread waits, and it follows
/// the capture's sink, so a held line is captured and other threads' logging goes on.
class LogCapture::Gate : public spdlog::sinks::base_sink<spdlog::details::null_mutex>
{
public:
    void add(const std::shared_ptr<Hold>& hold)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holds.push_back(hold);
    }

    void remove(const std::shared_ptr<Hold>& hold)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holds.erase(std::remove(_holds.begin(), _holds.end(), hold), _holds.end());
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        std::shared_ptr<Hold> taken;
        {
            const std::string_view text(msg.payload.data(), msg.payload.size());
            std::lock_guard<std::mutex> lock(_mutex);
            for (const auto& hold : _holds) {
                if (text.find(hold->fragment) != std::string_view::npos && hold->take()) {
                    taken = hold;
                    break;
                }
            }
        }
        if (taken) {
            taken->wait();
        }
    }

    void flush_() override {}

private:
    std::mutex _mutex;
    std::vector<std::shared_ptr<Hold>> _holds;
};

void LogCapture::Hold::open()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _opened = true;
    }
    _changed.notify_all();
}

bool LogCapture::Hold::waitUntilHeld(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, limit, [this] { return _held; });
}

bool LogCapture::Hold::take()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_held || _opened) {
        return false;
    }
    _held = true;
    _changed.notify_all();
    return true;
}

void LogCapture::Hold::wait()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, std::chrono::seconds(30), [this] { return _opened; });
}

namespace {

struct CapturingLogger
{
    std::shared_ptr<LogCapture::Sink> sink = std::make_shared<LogCapture::Sink>();
    std::shared_ptr<LogCapture::Gate> gate = std::make_shared<LogCapture::Gate>();
    std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("lumo", spdlog::sinks_init_list{sink, gate});
};

// Never destroyed: a thread may write through the logger until the process ends.
CapturingLogger& capturing()
{
    static auto* made = new CapturingLogger;
    return *made;
}

bool anyContains(const std::vector<LogCapture::Line>& lines, const std::string& fragment)
{
    for (const auto& line : lines) {
        if (line.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

LogCapture::LogCapture() : _lines(std::make_shared<Lines>())
{
    auto& target = capturing();
    target.sink->attach(_lines);
    target.logger->set_level(spdlog::level::trace);  // whatever the last capture's test set
    spdlog::drop("lumo");
    spdlog::register_logger(target.logger);
}

LogCapture::~LogCapture()
{
    for (const auto& hold : _holds) {
        hold->open();
        capturing().gate->remove(hold);
    }
    // A pool worker may still hold the logger for a line it is writing, and would then free it on its
    // own thread; the logging library is not built for the thread sanitizer, which cannot see its
    // reference counting and reports that free as a race. Kept logger and sink cost a few bytes each.
    static std::mutex keptMutex;
    static auto* kept = new std::vector<std::shared_ptr<spdlog::logger>>();
    if (auto logger = spdlog::get("lumo")) {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept->push_back(std::move(logger));
    }
    spdlog::drop("lumo");
    capturing().sink->detach(_lines);
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    return capturing().sink->read(*_lines, [](const std::vector<Line>& lines) { return lines; });
}

std::vector<std::string> LogCapture::messages(const std::string& prefix) const
{
    const std::string column = " | " + prefix + " | ";
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        const auto at = line.text.find(column);
        if (at != std::string::npos) {
            result.push_back(line.text.substr(at + column.size()));
        }
    }
    return result;
}

bool LogCapture::contains(const std::string& fragment) const
{
    return anyContains(lines(), fragment);
}

bool LogCapture::waitFor(const std::string& fragment, std::chrono::milliseconds limit) const
{
    return capturing().sink->waitUntil(
        *_lines, [&](const std::vector<Line>& lines) { return anyContains(lines, fragment); }, limit);
}

void LogCapture::clear()
{
    capturing().sink->clear(*_lines);
}

std::shared_ptr<LogCapture::Hold> LogCapture::holdAt(std::string fragment)
{
    auto hold = std::make_shared<Hold>(std::move(fragment));
    _holds.push_back(hold);
    capturing().gate->add(hold);
    return hold;
}

}  // namespace lumo::test
