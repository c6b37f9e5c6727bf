#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace lumo::test {

/// Holds the thread that writes the first log line containing `fragment` until opened: a way to
/// stop a caller exactly between two of its steps. Add it after the capture's own sink (to the
/// logger "lumo"), so that holding one thread never holds the others' logging. The hold ends by
/// itself after 30 s, so that a test that fails never hangs.
class GateSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex>
{
public:
    explicit GateSink(std::string fragment) : fragment(std::move(fragment)) {}

    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }

    std::atomic<bool> holding{false};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (std::string_view(msg.payload.data(), msg.payload.size()).find(fragment) == std::string_view::npos ||
            holding.exchange(true)) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return opened; });
    }
    void flush_() override {}

private:
    const std::string fragment;
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

/// Opens the gate and joins the held thread, also when the test leaves early.
struct OpenAndJoin
{
    GateSink& gate;
    std::thread& thread;
    ~OpenAndJoin() { finish(); }
    void finish()
    {
        gate.open();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace lumo::test
