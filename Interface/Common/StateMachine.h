#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lumo {

/// State objects registered under integer ids, with the id of the current one.
///
/// Any thread may register and look up. The current id is atomic and written by the owner without
/// this machine's lock and without checking that it is registered; an owner that needs a change
/// and a lookup to be consistent holds a lock of its own around both.
template <typename State>
class StateMachine
{
public:
    virtual ~StateMachine() = default;

    /// Registers `state` under `id` unless the id is taken; the first registration stays.
    void registerState(int id, std::shared_ptr<State> state)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _states.emplace(id, std::move(state));
    }

    /// The state registered under the current id, or empty (also before any id is set: -1).
    std::shared_ptr<State> getCurrentState() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _states.find(_currentStateId.load());
        return it == _states.end() ? nullptr : it->second;
    }

    /// Atomically sets the current id; returns the previous one.
    int setCurrentStateId(int id) { return _currentStateId.exchange(id); }

    int currentStateId() const { return _currentStateId.load(); }

private:
    std::atomic<int> _currentStateId{-1};
    std::unordered_map<int, std::shared_ptr<State>> _states;
    mutable std::mutex _mutex;
};

}  // namespace lumo
