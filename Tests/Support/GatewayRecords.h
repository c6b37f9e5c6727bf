#pragma once

// Reading what the local gateway received, for the tests of a client that waits for its
// connection: how many upgrade requests its back-off allows, whether any request carrying a text
// or any session presenting a token ever reached the gateway.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Support/LocalGateway.h"

namespace lumo::test {

/// The most upgrade requests a back-off from `minDelay` doubling up to `maxDelay` lets a client
/// make within `window`, counting one that a token update (or any request to reconnect) may start
/// at once and one retry already armed when the window opened, with the delays starting again
/// from the smallest; then doubled and more. A busy machine makes fewer attempts than the back-off
/// allows, never more, while attempts back to back make hundreds a second: the bound only catches
/// the latter.
inline int attemptsTheBackoffAllows(std::chrono::steady_clock::duration window, std::chrono::milliseconds minDelay,
                                    std::chrono::milliseconds maxDelay)
{
    using Duration = std::chrono::steady_clock::duration;
    int attempts = 2;
    Duration delay = minDelay;
    for (Duration spent = delay; spent <= window; spent += delay) {
        ++attempts;
        delay = std::min<Duration>(delay * 2, maxDelay);
    }
    return 2 * attempts + 4;
}

/// Waits until the gateway has had more than `count` upgrade requests; false when `limit` passes.
inline bool waitForUpgradeRequests(LocalGateway& gateway, int count,
                                   std::chrono::milliseconds limit = std::chrono::minutes(1))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (gateway->upgradeRequests() <= count) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Frames of `method` the gateway received on any connection that satisfy `match`.
inline int framesReceived(LocalGateway& gateway, const std::string& method,
                          const std::function<bool(const gateway::FrameRecord&)>& match)
{
    int count = 0;
    for (const auto& connection : gateway->connections())
        for (const auto& frame : connection->frames())
            if (frame.method == method && match(frame))
                ++count;
    return count;
}

/// Upstream requests the gateway received whose body holds `text`.
inline int requestsCarrying(LocalGateway& gateway, const std::string& text)
{
    return framesReceived(gateway, "message", [&](const gateway::FrameRecord& frame) {
        return frame.request && frame.request->body.find(text) != std::string::npos;
    });
}

/// Waits for a connection on which the gateway received an upstream request whose body holds
/// `text` (the gateway records a frame once it has answered it) and returns the last such;
/// empty when `limit` passes first.
inline std::shared_ptr<gateway::Connection> waitForConnectionCarrying(LocalGateway& gateway, const std::string& text,
                                                                      std::chrono::milliseconds limit = std::chrono::minutes(1))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::shared_ptr<gateway::Connection> found;
        for (const auto& connection : gateway->connections())
            for (const auto& frame : connection->frames())
                if (frame.method == "message" && frame.request && frame.request->body.find(text) != std::string::npos)
                    found = connection;
        if (found || std::chrono::steady_clock::now() > end)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// Frames of `method` ("init", "update") that presented `token`.
inline int presentations(LocalGateway& gateway, const std::string& method, const std::string& token)
{
    return framesReceived(gateway, method, [&](const gateway::FrameRecord& frame) {
        return frame.header.dump().find("\"" + token + "\"") != std::string::npos;
    });
}

}  // namespace lumo::test
