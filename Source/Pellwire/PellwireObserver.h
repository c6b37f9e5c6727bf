#pragma once

#include <memory>

#include "Common/Log.h"
#include "Common/OperationResult.h"
#include "Common/TFuture.h"
#include "HttpTransport/ITNHttpTransport.h"
#include "Pellwire/IResultObserver.h"
#include "Common/OncePromise.h"

namespace lumo::pellwire {

/// The result observer of one HTTP-style request: turns the request's outcome into the value of
/// the caller's future ({0, "", response}, {1, text}, {2, "Cancelled by user"}). The promise runs
/// the caller's continuation on the completing thread. Only the first outcome counts.
class Observer : public IUpstreamMessageResultObserver, public lumo::TLLoggable
{
public:
    using Result = lumo::ITNHttpTransport::TransportResult;

    explicit Observer(std::shared_ptr<lumo::ITNHttpRequest> request);

    void onFailed(const std::string& text, Error code) override;
    void onCanceled() override;
    void onSuccess(std::uint32_t statusCode,
                   const std::string& statusText,
                   const std::multimap<std::string, std::string>& headers,
                   const std::string& payloadType,
                   const std::shared_ptr<lumo::ITNPayload>& payload) override;

    template <typename C>
    lumo::cancellable_future<Result, std::exception_ptr> getFuture(C&& cancel)
    {
        return promise.get_cancellable_future(std::forward<C>(cancel));
    }

private:
    std::shared_ptr<lumo::ITNHttpRequest> request;
    OncePromise<Result> promise;
};

}  // namespace lumo::pellwire
