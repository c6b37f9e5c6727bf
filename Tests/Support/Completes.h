#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace lumo::test {

/// Runs `action` on a thread of its own and waits for it to return, at most `limit` (a safety
/// net): a deadlock fails the test instead of hanging the program, and the stuck thread is left
/// behind.
inline bool completes(std::function<void()> action, std::chrono::milliseconds limit = std::chrono::minutes(1))
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([action = std::move(action), done] {
        action();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace lumo::test
