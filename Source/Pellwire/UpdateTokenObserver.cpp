#include "Pellwire/UpdateTokenObserver.h"

namespace lumo::pellwire {

void UpdateTokenObserver::onFailed(const std::string& text, Error)
{
    complete({lumo::TSharedError::Failed, text});
}

void UpdateTokenObserver::onCanceled()
{
    complete({lumo::TSharedError::Cancelled, lumo::CANCELLED_BY_USER});
}

void UpdateTokenObserver::onSuccess()
{
    complete({lumo::TSharedError::None, std::string()});
}

lumo::future<UpdateTokenObserver::Result, std::exception_ptr> UpdateTokenObserver::getFuture()
{
    return promise.get_future();
}

void UpdateTokenObserver::complete(Result result)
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
