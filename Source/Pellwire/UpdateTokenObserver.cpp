#include "Pellwire/UpdateTokenObserver.h"

namespace lumo::pellwire {

void UpdateTokenObserver::onFailed(const std::string& text, Error)
{
    promise.complete({lumo::TSharedError::Failed, text});
}

void UpdateTokenObserver::onCanceled()
{
    promise.complete({lumo::TSharedError::Cancelled, lumo::CANCELLED_BY_USER});
}

void UpdateTokenObserver::onSuccess()
{
    promise.complete({lumo::TSharedError::None, std::string()});
}

bool UpdateTokenObserver::isCompleted()
{
    return promise.isCompleted();
}

lumo::future<UpdateTokenObserver::Result, std::exception_ptr> UpdateTokenObserver::getFuture()
{
    return promise.get_future();
}

}  // namespace lumo::pellwire
