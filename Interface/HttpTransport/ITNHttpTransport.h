#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "Common/OperationResult.h"
#include "Common/TFuture.h"
#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"

namespace lumo {

/// What carries HTTP-style requests to the services (the Pellwire client implements it).
///
/// Outcomes travel as the future's value: error 0 with a response, or a failure with its text.
/// An exception in the future stands for a fault of the machinery (an empty request, a stopped
/// transport, an object shutting down). Callers use `sendRequest`; cancelling its future calls
/// the transport's cancel function for that request.
class ITNHttpTransport
{
public:
    using TransportResult = TOperationResult<std::shared_ptr<ITNHttpResponse>, TSharedError>;

    virtual ~ITNHttpTransport() = default;

    virtual cancellable_future<TransportResult, std::exception_ptr> sendRequestImpl(
        const std::shared_ptr<ITNHttpRequest>& request) = 0;

    /// Takes back `request`, sent earlier, when it has not gone out yet (it waits for the
    /// connection) and makes sure it never will; its future then never completes. False when it
    /// may have gone out, or the transport cannot tell: it then goes on as if never asked.
    virtual bool withdrawRequest(const std::shared_ptr<ITNHttpRequest>& request)
    {
        (void)request;
        return false;
    }

    /// Sends `request` and adapts the outcome with the request's `adaptResponse`, which runs on
    /// the executor of the transport's promise.
    template <typename Request>
    auto sendRequest(std::shared_ptr<Request> request)
        -> cancellable_future<decltype(request->adaptResponse(std::declval<TransportResult&>())), std::exception_ptr>
    {
        auto future = sendRequestImpl(std::static_pointer_cast<ITNHttpRequest>(request));
        return future.then([request](TransportResult result) { return request->adaptResponse(result); });
    }
};

}  // namespace lumo
