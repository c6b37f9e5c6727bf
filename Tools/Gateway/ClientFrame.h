#pragma once

// Decoding of the frames a client sends, on the gateway's side.

#include <vector>

#include "FrameRecord.h"

namespace lumo::gateway {

/// Decodes one websocket message from a client into a record; never throws.
///
/// Upstream requests ("message" frames), which only clients send and which the library's parser
/// therefore refuses, are decoded here; every other method goes through the library's parser,
/// so the gateway rejects what the library would. A frame that fails either way is returned
/// with `error` set and whatever of method, id and header could be read.
FrameRecord decodeClientFrame(const std::vector<char>& bytes);

}  // namespace lumo::gateway
