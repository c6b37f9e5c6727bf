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
    complete({lumo::TSharedError::Failed, text, nullptr});
}

void Observer::onCanceled()
{
    PW_LOG(trace) << "onCanceled()";
    complete({lumo::TSharedError::Cancelled, lumo::CANCELLED_BY_USER, nullptr});
}

void Observer::onSuccess(std::uint32_t statusCode,
                         const std::string& statusText,
                         const std::multimap<std::string, std::string>& headers,
                         const std::string&,
                         const std::shared_ptr<lumo::ITNPayload>& payload)
{
    PW_LOG(trace) << "onSuccess()";
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (completed) {
            return;
        }
    }
    if (payload && request) {
        request->responsePayload().write(payload->begin(), static_cast<long>(payload->size()));
    }
    auto response = std::make_shared<lumo::ITNHttpResponse>();
    response->status = statusCode;
    response->statusText = statusText;
    response->headers = headers;
    complete({lumo::TSharedError::None, std::string(), response});
}

void Observer::complete(Result result)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (completed) {
            return;
        }
        completed = true;
    }
    promise.set_value(std::move(result));
}

}  // namespace lumo::pellwire
