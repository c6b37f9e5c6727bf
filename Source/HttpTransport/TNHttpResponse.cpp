#include "HttpTransport/TNHttpResponse.h"

#include <string_view>

#include "Common/Log.h"

namespace lumo {

TNHttpResponse::TNHttpResponse(std::shared_ptr<ITNHttpResponse> response, std::shared_ptr<ITNPayload> payload)
    : payload(std::move(payload))
{
    status = response->status;
    statusText = response->statusText;
    headers = response->headers;

    // Checked first, so that a line below its level does not even make its prefix.
    if (!TLLog::enabled(TLLogLevel::debug))
        return;
    TLPlainLogLineHelper line(TLLogLevel::debug);
    line("HttpResponse.ctor", 0) << "payload '";
    if (!this->payload)
        line << "NULL";
    else if (this->payload->size() == 0)
        line << "<empty payload>";
    else
        line << std::string_view(this->payload->begin(), this->payload->size());
    line << "'";
}

}  // namespace lumo
