#include "Pellwire/TNPellwireRequestTask.h"

#include "Pellwire/PellwireClient.h"

namespace lumo::pellwire {

TNPellwireRequestTask::TNPellwireRequestTask(const std::shared_ptr<lumo::AbstractExecutor>& pool,
                                             Client& client,
                                             std::shared_ptr<messages::Message> message,
                                             std::shared_ptr<IResultObserver> observer)
    : lumo::TimerTask(pool), client(client), message(std::move(message)), observer(std::move(observer))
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
    cancel();
    message.reset();
    observer.reset();
}

void TNPellwireRequestTask::run()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!message || client.isShuttingDown()) {
        return;
    }
    client.requestTimeoutMethod(message);
}

}  // namespace lumo::pellwire
