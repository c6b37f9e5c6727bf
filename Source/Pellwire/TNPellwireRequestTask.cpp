/*
 * Holds one pending request, its observer and its deadline under one mutex. stop and take both
 * empty the task, and expire hands the request out at most once after the deadline.
 */
#include "Pellwire/TNPellwireRequestTask.h"

namespace lumo::pellwire {

TNPellwireRequestTask::TNPellwireRequestTask(std::shared_ptr<messages::Message> message,
                                             std::shared_ptr<IResultObserver> observer,
                                             Clock::time_point deadline)
    : message(std::move(message)), observer(std::move(observer)), deadline_(deadline)
{
}

std::shared_ptr<IResultObserver> TNPellwireRequestTask::getObserver() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return observer;
}

std::shared_ptr<messages::Message> TNPellwireRequestTask::getRequest() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return message;
}

void TNPellwireRequestTask::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    message.reset();
    observer.reset();
}

std::pair<std::shared_ptr<messages::Message>, std::shared_ptr<IResultObserver>> TNPellwireRequestTask::take()
{
    std::lock_guard<std::mutex> lock(mutex);
    return {std::move(message), std::move(observer)};
}

std::shared_ptr<messages::Message> TNPellwireRequestTask::expire(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Example: with deadline T, a call at T minus one second returns empty. A call at T returns
    // the request and sets expired. A call at T plus one second then returns empty, as does any
    // call after stop or take.
    if (expired || !message || now < deadline_) {
        return nullptr;
    }
    expired = true;
    return message;
}

}  // namespace lumo::pellwire
