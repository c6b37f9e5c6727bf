/*
 * Every outcome path funnels into complete, which keeps only the first outcome and hands that same
 * outcome to the promise and to every update this one replaced. replace moves an older update,
 * together with the updates it had already absorbed, into this one's list, or answers them at once
 * when this one already has an outcome.
 */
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

void UpdateTokenObserver::complete(const Result& result)
{
    std::vector<std::shared_ptr<UpdateTokenObserver>> followers;
    Result first;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!outcome) {
            // Example: onSuccess then onFailed. The second call finds outcome set and passes the
            // success on again, so nobody sees the failure.
            outcome = result;
        }
        first = *outcome;
        followers.swap(replaced);
    }
    // Outside the lock: the promise runs its continuations inline.
    promise.complete(first);
    for (const auto& follower : followers) {
        follower->complete(first);
    }
}

void UpdateTokenObserver::replace(const std::shared_ptr<UpdateTokenObserver>& older)
{
    if (!older || older.get() == this) {
        return;
    }
    // Taken over flat, so that a long run of replaced updates is answered without recursion.
    std::vector<std::shared_ptr<UpdateTokenObserver>> taken;
    {
        std::lock_guard<std::mutex> lock(older->mutex);
        // Emptying older's list keeps every chain one level deep: older's followers are then
        // answered through this one, not through older.
        taken.swap(older->replaced);
    }
    taken.push_back(older);
    std::optional<Result> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (outcome) {
            done = outcome;
        } else {
            replaced.insert(replaced.end(), taken.begin(), taken.end());
        }
    }
    if (done) {
        for (const auto& follower : taken) {
            follower->complete(*done);
        }
    }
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
