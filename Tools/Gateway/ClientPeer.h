#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpTransport/HttpMethod.h"
#include "Pellwire/Protocol/Messages/Message.h"
#include "RawClient.h"

namespace lumo::gateway {

/// The client end of a Pellwire session over a RawClient: it sends frames made by the
/// library's encoder and reads the gateway's frames with the library's parser, with none of the
/// library's client behaviour (no replies, timeouts or reconnects of its own). For the
/// gateway's tests and the demo.
///
/// One thread. Sending throws what RawClient throws; a frame that does not parse throws the
/// protocol exception.
class ClientPeer
{
public:
    using Multimap = std::multimap<std::string, std::string>;
    static constexpr const char* HOST = "data.example.test";  ///< the host upstream requests name

    explicit ClientPeer(const RawClientOptions& options) : raw(options) {}
    virtual ~ClientPeer() = default;

    // Each send returns the id of the frame it sent.
    std::string init(const std::string& token, const std::string& continuationToken = "");
    std::string update(const std::string& token);
    std::string putContext(const std::string& ctxId, const std::vector<std::string>& messageTypes);
    std::string deleteContext(const std::string& ctxId);
    std::string close(unsigned code = 200);
    /// An upstream request to HOST; params and headers travel as given, "Content-Type" sets the
    /// payload type.
    std::string request(lumo::HttpMethod method, const std::string& path, const Multimap& params = {},
                        const Multimap& headers = {}, const std::string& body = "");
    /// Answers the gateway's frame of that id.
    void reply(const std::string& id, unsigned code = 200, const std::string& status = "ok");

    /// The gateway's next frame, parsed; empty when none comes within `timeout` or the
    /// connection has ended.
    virtual std::shared_ptr<pellwire::messages::Message> next(std::chrono::milliseconds timeout);

    RawClient raw;
    /// The header of the frame `next` read last, for members the message classes do not show.
    nlohmann::json lastHeader;
};

}  // namespace lumo::gateway
