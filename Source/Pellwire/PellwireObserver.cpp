/*
 * Turns each outcome of one upstream request into the transport result that completes the caller's
 * promise: a failure, a cancellation, or a success whose payload is copied into the originating
 * HTTP request's response buffer and whose status and headers form the response object.
 */
#include "Pellwire/PellwireObserver.h"

#include "Pellwire/PellwireLog.h"

namespace lumo::pellwire {

Observer::Observer(std::shared_ptr<lumo::ITNHttpRequest> request)
    : lumo::TLLoggable("Pellwire.Observer"), request(std::move(request))
{
}

void Observer::onFailed(const std::string& text, Error)
{
    PW_LOG(trace) << "onFailed()";
    promise.complete({lumo::TSharedError::Failed, text, nullptr});
}

void Observer::onCanceled()
{
    PW_LOG(trace) << "onCanceled()";
    promise.complete({lumo::TSharedError::Cancelled, lumo::CANCELLED_BY_USER, nullptr});
}

void Observer::onSuccess(std::uint32_t statusCode,
                         const std::string& statusText,
                         const std::multimap<std::string, std::string>& headers,
                         const std::string&,
                         const std::shared_ptr<lumo::ITNPayload>& payload)
{
    PW_LOG(trace) << "onSuccess()";
    // Checked before anything is written, so a success that arrives after a cancel or failure
    // leaves the request's response buffer untouched.
    if (promise.isCompleted()) {
        return;
    }
    if (payload && request) {
        request->responsePayload().write(payload->begin(), static_cast<long>(payload->size()));
    }
    auto response = std::make_shared<lumo::ITNHttpResponse>();
    response->status = statusCode;
    response->statusText = statusText;
    response->headers = headers;
    promise.complete({lumo::TSharedError::None, std::string(), response});
}

}  // namespace lumo::pellwire
