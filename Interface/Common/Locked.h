#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Common/Noncopyable.h"

namespace lumo {

/// A value together with the mutex that guards it.
///
/// Lock `mutex` and work on `value` directly, or use `locked_take` / `locked_clone` to get the
/// value out and work on it without holding the lock. Never copied or moved.
template <typename T>
struct Locked : nonmovable
{
    template <typename... Args>
    explicit Locked(Args&&... args) : value(std::forward<Args>(args)...)
    {
    }

    mutable std::mutex mutex;
    T value;
};

/// Moves the value out under the lock and leaves a default-made (for containers: empty) value behind.
template <typename T>
T locked_take(Locked<T>& locked)
{
    std::lock_guard<std::mutex> lock(locked.mutex);
    T taken = std::move(locked.value);
    locked.value = T();
    return taken;
}

/// Copies the value under the lock: iterate over the copy without holding the lock.
template <typename T>
T locked_clone(const Locked<T>& locked)
{
    std::lock_guard<std::mutex> lock(locked.mutex);
    return locked.value;
}

/// Calls `f` with the object of `weak` only while it is alive; the strong reference lives for the
/// duration of the call. When the object is gone nothing is called (a non-void `f` then yields a
/// default-made result). Call it qualified (`lumo::visit`): `std::visit` is found by argument lookup.
template <typename T, typename F>
auto visit(const std::weak_ptr<T>& weak, F&& f) -> decltype(f(std::shared_ptr<T>()))
{
    using R = decltype(f(std::shared_ptr<T>()));
    if (auto strong = weak.lock()) {
        return std::forward<F>(f)(std::move(strong));
    }
    if constexpr (!std::is_void_v<R>) {
        return R();
    }
}

}  // namespace lumo
