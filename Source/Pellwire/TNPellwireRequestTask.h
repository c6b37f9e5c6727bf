#pragma once

#include <memory>
#include <mutex>

#include "Common/Noncopyable.h"
#include "Common/TimerTask.h"
#include "Pellwire/IResultObserver.h"
#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo::pellwire {

class Client;

/// The observer of a request whose sender wants no result.
class NoResultObserver : public IResultObserver
{
public:
    void onFailed(const std::string&, Error) override {}
    void onCanceled() override {}
};

/// One request that waits for its reply, with its reply timer. Whoever takes it out of the
/// client's table reports its outcome; `stop` (on any thread) makes a later expiry do nothing.
class TNPellwireRequestTask : public lumo::TimerTask, public lumo::nonmovable
{
public:
    TNPellwireRequestTask(const std::shared_ptr<lumo::AbstractExecutor>& pool,
                          Client& client,
                          std::shared_ptr<messages::Message> message,
                          std::shared_ptr<IResultObserver> observer);

    std::shared_ptr<IResultObserver> getObserver() const;
    std::shared_ptr<messages::Message> getRequest() const;
    /// Cancels the reply timer and drops the request and its observer.
    void stop();
    /// The reply timer expired (pool thread): hands the time-out to the client's strand.
    void run() override;

private:
    Client& client;
    std::shared_ptr<messages::Message> message;
    std::shared_ptr<IResultObserver> observer;
    mutable std::mutex mutex;
};

}  // namespace lumo::pellwire
