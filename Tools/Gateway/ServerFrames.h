#pragma once

// The frames the gateway sends, built with the library's message classes and frame writer.

#include <memory>
#include <string>
#include <vector>

#include "FrameRecord.h"

namespace lumo::gateway::frames {

using Bytes = std::shared_ptr<const std::vector<char>>;

/// A fresh message id: "RQ" and 32 lower-case hex digits.
std::string newId();

Bytes ping(const std::string& id);
Bytes notification(const std::string& id, const std::string& messageType, const std::string& ctxId,
                   const std::string& payload, const std::string& payloadType);
Bytes clientUpdate(const std::string& id, const std::string& type);
Bytes close(const std::string& id, unsigned code, const std::string& statusText, const std::string& payload);

/// A reply carrying only a status; `errorCode` is written into the status when not 0, and the
/// payload follows when not empty.
Bytes statusReply(const std::string& id, unsigned code, const std::string& statusText, unsigned errorCode = 0,
                  const std::string& payload = "", const std::string& payloadType = "text/plain");
/// The 200 reply to a session start or token update, with the continuation token and whether
/// (and why: an index of the reissue reason names) it was issued anew.
Bytes sessionReply(const std::string& id, const std::string& continuationToken, bool reissued, int reason,
                   const std::string& message);
/// The 200 reply to an upstream request, carrying the service's response.
Bytes upstreamReply(const std::string& id, const UpstreamResponse& response);

}  // namespace lumo::gateway::frames
