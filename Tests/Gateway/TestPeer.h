#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ClientPeer.h"

namespace lumo::test {

/// The text a typed payload carries; empty when there is none.
inline std::string payloadText(const pellwire::TypedPayloadPtr& payload)
{
    return payload && payload->payload ? std::string(payload->payload->begin(), payload->payload->size()) : "";
}

/// The gateway's ClientPeer with test expectations: a frame that does not come fails the test.
class TestPeer : public gateway::ClientPeer
{
public:
    /// How long a peer waits for a frame or a close the gateway owes it: a bound against a hang
    /// only, never reached unless a test fails. Generous, since a busy machine takes seconds to
    /// read a large frame (the gateway reads an 8 MiB one before it closes).
    static constexpr std::chrono::milliseconds WAIT{std::chrono::minutes(2)};
    /// The ping interval of a gateway that peers talk to: none of its own, since a peer reads every
    /// frame the gateway sends and answers nothing by itself.
    static constexpr std::chrono::milliseconds NO_PINGS{0};

    using gateway::ClientPeer::ClientPeer;

    std::shared_ptr<pellwire::messages::Message> next(std::chrono::milliseconds timeout = WAIT) override
    {
        auto message = gateway::ClientPeer::next(timeout);
        EXPECT_TRUE(message) << "no frame from the gateway";
        return message;
    }

    template <typename T>
    std::shared_ptr<T> next(std::chrono::milliseconds timeout = WAIT)
    {
        auto typed = std::dynamic_pointer_cast<T>(next(timeout));
        EXPECT_TRUE(typed) << "no frame of the expected kind";
        return typed;
    }
};

}  // namespace lumo::test
