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
