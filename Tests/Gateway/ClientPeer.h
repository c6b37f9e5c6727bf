#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpTransport/HttpMethod.h"
#include "Pellwire/Protocol/Messages/Message.h"
#include "RawClient.h"

namespace lumo::test {

/// The client end of a gateway test: a raw websocket that sends frames made by the library's
/// encoder and reads the gateway's frames with the library's parser. One thread.
class ClientPeer
{
public:
    using Multimap = std::multimap<std::string, std::string>;
    static constexpr std::chrono::milliseconds WAIT{5000};  // only ever reached when a test fails
    static constexpr const char* HOST = "data.example.test";

    explicit ClientPeer(const gateway::RawClientOptions& options) : raw(options) {}

    std::string init(const std::string& token, const std::string& continuationToken = "");
    std::string update(const std::string& token);
    std::string putContext(const std::string& ctxId, const std::vector<std::string>& messageTypes);
    std::string deleteContext(const std::string& ctxId);
    std::string close(unsigned code = 200);
    /// An upstream request to HOST; params and headers travel as given.
    std::string request(lumo::HttpMethod method, const std::string& path, const Multimap& params = {},
                        const Multimap& headers = {}, const std::string& body = "");
    /// Answers the gateway's frame of that id.
    void reply(const std::string& id, unsigned code = 200, const std::string& status = "ok");

    /// The gateway's next frame, parsed; fails the test and returns empty when none comes.
    std::shared_ptr<pellwire::messages::Message> next(std::chrono::milliseconds timeout = WAIT);
    template <typename T>
    std::shared_ptr<T> next(std::chrono::milliseconds timeout = WAIT)
    {
        auto message = next(timeout);
        auto typed = std::dynamic_pointer_cast<T>(message);
        EXPECT_TRUE(typed) << "unexpected frame kind";
        return typed;
    }

    gateway::RawClient raw;
    /// The header of the frame `next` read last, for members the message classes do not show.
    nlohmann::json lastHeader;
};

}  // namespace lumo::test
