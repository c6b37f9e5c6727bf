/*
 * Helpers of the recorded frames: a header lookup that ignores letter case, the JSON error answer,
 * and reading "status"."code" out of a parsed frame header.
 */
#include "FrameRecord.h"

#include <boost/algorithm/string/predicate.hpp>

namespace lumo::gateway {

std::optional<std::string> UpstreamRequest::header(const std::string& name) const
{
    // The multimap orders keys by exact case, so among case variants "Content-Type" comes before
    // "content-type", whatever order they were sent in.
    for (const auto& [key, value] : headers)
        if (boost::iequals(key, name))
            return value;
    return std::nullopt;
}

UpstreamResponse UpstreamResponse::error(unsigned httpStatus, const std::string& statusText, unsigned code,
                                         const std::string& message)
{
    UpstreamResponse response;
    response.code = httpStatus;
    response.statusText = statusText;
    // An nlohmann object keeps its keys sorted, so the body always reads code, message, status in
    // that order.
    response.body = nlohmann::json{{"code", code}, {"message", message}, {"status", httpStatus}}.dump();
    return response;
}

unsigned FrameRecord::statusCode() const
{
    if (!header.is_object())
        return 0;
    auto status = header.find("status");
    if (status == header.end() || !status->is_object())
        return 0;
    auto code = status->find("code");
    // A negative or fractional code fails `is_number_unsigned` and reads as 0, the same as an
    // absent one.
    return code != status->end() && code->is_number_unsigned() ? code->get<unsigned>() : 0;
}

}  // namespace lumo::gateway
