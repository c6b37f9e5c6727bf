#include "Support/LogCapture.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace lumo::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(_linesMutex);
        return _lines;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(_linesMutex);
        _lines.clear();
    }

    template <typename Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds limit) const
    {
        std::unique_lock<std::mutex> lock(_linesMutex);
        return _added.wait_for(lock, limit, [&] { return pred(_lines); });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        std::lock_guard<std::mutex> lock(_linesMutex);
        _lines.push_back(Line{msg.level, std::string(msg.payload.data(), msg.payload.size())});
        _added.notify_all();
    }

    void flush_() override {}

private:
    mutable std::mutex _linesMutex;
    mutable std::condition_variable _added;
    std::vector<Line> _lines;
};

namespace {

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

LogCapture::LogCapture() : _sink(std::make_shared<Sink>())
{
    spdlog::drop("lumo");
    auto logger = std::make_shared<spdlog::logger>("lumo", _sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
}

LogCapture::~LogCapture()
{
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
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    return _sink->lines();
}

std::vector<std::string> LogCapture::messages(const std::string& prefix) const
{
    const std::string column = " | " + prefix + " | ";
    std::vector<std::string> result;
    for (const auto& line : _sink->lines()) {
        const auto at = line.text.find(column);
        if (at != std::string::npos) {
            result.push_back(line.text.substr(at + column.size()));
        }
    }
    return result;
}

bool LogCapture::contains(const std::string& fragment) const
{
    return anyContains(_sink->lines(), fragment);
}

bool LogCapture::waitFor(const std::string& fragment, std::chrono::milliseconds limit) const
{
    return _sink->waitUntil([&](const std::vector<Line>& lines) { return anyContains(lines, fragment); }, limit);
}

void LogCapture::clear()
{
    _sink->clear();
}

}  // namespace lumo::test
