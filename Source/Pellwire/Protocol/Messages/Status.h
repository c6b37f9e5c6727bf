#pragma once

// The status record of close and reply frames (and the reply's HTTP status). A plain value; the error code
// is filled from received frames only and never written to the wire.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumo::pellwire {

struct Status
{
    Status(std::uint32_t code, std::string_view status, std::uint32_t errorCode);

    /// {"code": code, "status": status}; the error code is not part of it.
    nlohmann::json to_json() const;
    /// The compact text of to_json(), for log lines. Throws the JSON type error for a non-UTF-8 status.
    std::string encode() const;

    std::uint32_t code;
    std::string status;
    std::uint32_t errorCode;
};

}  // namespace lumo::pellwire
