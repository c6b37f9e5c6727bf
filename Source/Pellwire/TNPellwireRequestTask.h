#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "Common/Noncopyable.h"
#include "Pellwire/IResultObserver.h"
#include "Pellwire/Protocol/Messages/Message.h"

namespace lumo::pellwire {

/// The observer of a request whose sender wants no result.
class NoResultObserver : public IResultObserver
{
public:
    void onFailed(const std::string&, Error) override {}
    void onCanceled() override {}
};

/// One request that waits for its reply until its deadline. Whoever takes it out of the client's
/// table reports its outcome; `stop` (on any thread) makes a later expiry do nothing. The client's
/// one reply timer watches the deadlines of all its requests, so that a request costs no timer of
/// its own.
class TNPellwireRequestTask : public lumo::nonmovable
{
public:
    using Clock = std::chrono::steady_clock;

    TNPellwireRequestTask(std::shared_ptr<messages::Message> message,
                          std::shared_ptr<IResultObserver> observer,
                          Clock::time_point deadline);

    std::shared_ptr<IResultObserver> getObserver() const;
    std::shared_ptr<messages::Message> getRequest() const;
    Clock::time_point deadline() const { return deadline_; }
    /// Drops the request and its observer: a later expiry does nothing.
    void stop();
    /// The request and its observer, dropped as by `stop`.
    std::pair<std::shared_ptr<messages::Message>, std::shared_ptr<IResultObserver>> take();
    /// The request whose deadline has passed at `now`, once: empty before the deadline, after
    /// `stop` and on every later call.
    std::shared_ptr<messages::Message> expire(Clock::time_point now);

private:
    std::shared_ptr<messages::Message> message;
    std::shared_ptr<IResultObserver> observer;
    const Clock::time_point deadline_;
    bool expired = false;
    mutable std::mutex mutex;
};

}  // namespace lumo::pellwire
