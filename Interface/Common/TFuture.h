#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Common/Check.h"
#include "Common/Executor.h"
#include "Common/Noncopyable.h"
#include "Common/TExpected.h"
#include "Common/TOptional.h"

/// Single-continuation futures and promises.
///
/// - A future carries at most one continuation (`then`); a second `then` on futures of one state
///   is a programming error that stops the
///   process (LUMO_CHECK).
/// - Every continuation of a chain runs on the executor of the promise that started the chain.
///   Every state of the chain shares that executor, so the chain may outlive whoever made the
///   promise.
///   With the inline executor (the default) a handler runs on the thread that completes the
///   source, inside `set_value` and under the promise's and the state's locks, so it must not set
///   or wait on the promise it hangs from; when the source is complete already, the handler runs
///   at once on the thread that calls `then`.
/// - A failure runs down a chain at once on the completing thread, calling no handler; a
///   `then` given a failure handler as well calls that one with the failure, on that thread.
/// - An exception thrown by a handler becomes the result of that handler's future.
/// - A continuation that its pool never runs (the pool stopped or is gone) fails its future with
///   `TaskDropped`, on the thread that frees the task; the failure runs down the chain from there.
/// - A promise dropped without a result leaves its futures pending for ever.
/// Futures and promises may be used from any thread.
namespace lumo {

template <typename T, typename E = std::exception_ptr>
class future;
template <typename T, typename E = std::exception_ptr>
class cancellable_future;
template <typename T, typename E = std::exception_ptr>
class promise;

namespace details {

template <typename T, typename E>
class continuation
{
public:
    virtual ~continuation() = default;
    virtual void handle(const expected<T, E>& result) = 0;
    virtual void handle(expected<T, E>&& result) = 0;
};

/// What `get` answers: the value, or (for void) whether the future completed.
template <typename T>
struct get_result
{
    using type = optional<T>;
};

template <>
struct get_result<void>
{
    using type = bool;
};

template <typename F, typename T>
struct then_result
{
    using type = std::invoke_result_t<F&, T>;
};

template <typename F>
struct then_result<F, void>
{
    using type = std::invoke_result_t<F&>;
};

/// The shared state of one promise and its futures.
template <typename T, typename E>
class precursor : noncopyable
{
public:
    explicit precursor(SharedExecutor executor) : _executor(std::move(executor)) {}
    virtual ~precursor() = default;

    const SharedExecutor& executor() const { return _executor; }

    /// Stores the result (replacing an earlier one) and hands it to the continuation.
    ///
    /// The continuation runs after the lock is released: with the inline executor it is the
    /// caller's own code, which may take its locks and settle other promises, and must not do so
    /// under this state's lock (that orders every caller's lock after it).
    void set_value(expected<T, E>&& result)
    {
        std::shared_ptr<continuation<T, E>> cont;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            cont = _cont;
            if (cont) {
                _result = result;
            } else {
                _result = std::move(result);
            }
        }
        _cv.notify_all();
        if (cont) {
            cont->handle(std::move(result));
        }
    }

    /// Exactly one of `set_value` and `set_continuation` finds both the result and the
    /// continuation under the lock, and that one hands the result over.
    void set_continuation(std::shared_ptr<continuation<T, E>> cont)
    {
        optional<expected<T, E>> ready;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            LUMO_CHECK(!_cont);
            _cont = cont;
            if (_result.has_value()) {
                ready = *_result;
            }
        }
        if (ready) {
            cont->handle(std::move(*ready));
        }
    }

    /// Waits at most `timeout` for the result: empty (false for void) on time-out, the stored
    /// exception rethrown on failure, a copy of the value otherwise. No time at all only looks:
    /// a wait whose deadline has passed would still put the thread to sleep once.
    typename get_result<T>::type get(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        const auto ready = [this] { return _result.has_value(); };
        if (timeout.count() <= 0 ? !ready()
                                 : !_cv.wait_until(lock, std::chrono::steady_clock::now() + timeout, ready)) {
            return {};
        }
        if (!_result->has_value()) {
            std::rethrow_exception(_result->error());
        }
        if constexpr (std::is_void_v<T>) {
            return true;
        } else {
            return optional<T>(_result->value());
        }
    }

private:
    const SharedExecutor _executor;
    std::condition_variable _cv;
    std::mutex _mutex;
    optional<expected<T, E>> _result;
    std::shared_ptr<continuation<T, E>> _cont;
};

/// What `then` makes: the continuation of the source state and the state of the future it returns.
template <typename F, typename T, typename R, typename E>
class link final : public continuation<T, E>, public precursor<R, E>, public std::enable_shared_from_this<link<F, T, R, E>>
{
public:
    link(SharedExecutor executor, F handler, std::function<void(const E&)> onFailure = {})
        : precursor<R, E>(std::move(executor)), _handler(std::move(handler)), _onFailure(std::move(onFailure))
    {
    }

    void handle(const expected<T, E>& result) override { handle(expected<T, E>(result)); }

    void handle(expected<T, E>&& result) override
    {
        if (!result.has_value()) {
            failed(result.error());
            this->set_value(expected<R, E>(std::move(result.error())));
            return;
        }
        // Inline, the task would run at once on this thread: it runs without being wrapped, and
        // whoever hands the result over holds this link meanwhile.
        if (this->executor().runsInline()) {
            if constexpr (std::is_void_v<T>) {
                run();
            } else {
                run(std::move(result.value()));
            }
            return;
        }
        // A pool that never runs the task (stopped, or gone) fails this link instead, so that the
        // chain's next future is answered all the same.
        auto self = this->shared_from_this();
        const auto dropped = [self] { self->set_value(expected<R, E>(std::make_exception_ptr(TaskDropped()))); };
        if constexpr (std::is_void_v<T>) {
            this->executor().schedule(runOrAnswerDropped([self] { self->run(); }, dropped));
        } else {
            this->executor().schedule(runOrAnswerDropped(
                [self, value = std::move(result.value())]() mutable { self->run(std::move(value)); }, dropped));
        }
    }

private:
    /// Tells the failure handler, once; what it throws is dropped, so the failure still runs on.
    void failed(const E& error)
    {
        auto onFailure = std::move(_onFailure);
        _onFailure = nullptr;
        if (!onFailure) {
            return;
        }
        try {
            onFailure(error);
        } catch (...) {
        }
    }

    template <typename... V>
    void run(V&&... value)
    {
        try {
            if constexpr (std::is_void_v<R>) {
                _handler(std::forward<V>(value)...);
                this->set_value(expected<R, E>());
            } else {
                this->set_value(expected<R, E>(_handler(std::forward<V>(value)...)));
            }
        } catch (...) {
            this->set_value(expected<R, E>(std::current_exception()));
        }
    }

    F _handler;
    std::function<void(const E&)> _onFailure;
};

template <typename T, typename E, typename F>
auto chain(const std::shared_ptr<precursor<T, E>>& source, F&& handler, std::function<void(const E&)> onFailure = {})
{
    using Handler = std::decay_t<F>;
    using R = typename then_result<Handler, T>::type;
    auto next = std::make_shared<link<Handler, T, R, E>>(source->executor(), Handler(std::forward<F>(handler)),
                                                          std::move(onFailure));
    source->set_continuation(next);
    return std::shared_ptr<precursor<R, E>>(std::move(next));
}

}  // namespace details

/// The consumer's side of an asynchronous result. Copies share the state.
template <typename T, typename E>
class future
{
public:
    future() = default;
    explicit future(std::shared_ptr<details::precursor<T, E>> state) : _state(std::move(state)) {}

    /// False for a default-made future.
    bool valid() const noexcept { return static_cast<bool>(_state); }

    /// Attaches the one continuation; returns the future of what `handler` returns.
    template <typename F>
    auto then(F&& handler) const
    {
        LUMO_CHECK(_state);
        using R = typename details::then_result<std::decay_t<F>, T>::type;
        return future<R, E>(details::chain(_state, std::forward<F>(handler)));
    }

    /// As `then`, and a failure of this future calls `onFailure` with it (on the completing
    /// thread, at once) before it passes on to the returned future.
    template <typename F>
    auto then(F&& handler, std::function<void(const E&)> onFailure) const
    {
        LUMO_CHECK(_state);
        using R = typename details::then_result<std::decay_t<F>, T>::type;
        return future<R, E>(details::chain(_state, std::forward<F>(handler), std::move(onFailure)));
    }

    /// Blocks at most `timeout`: the value (empty on time-out), or the failure rethrown. For a
    /// future of void: true when complete, false on time-out.
    typename details::get_result<T>::type get(std::chrono::milliseconds timeout) const
    {
        LUMO_CHECK(_state);
        return _state->get(timeout);
    }

private:
    std::shared_ptr<details::precursor<T, E>> _state;
};

/// A future that carries its producer's cancel function along the chain. Converts to a plain
/// future, dropping the cancel function.
template <typename T, typename E>
class cancellable_future
{
public:
    cancellable_future() = default;
    cancellable_future(std::shared_ptr<details::precursor<T, E>> state, std::function<void()> cancel)
        : _state(std::move(state)),
          _cancel(cancel ? std::make_shared<const std::function<void()>>(std::move(cancel)) : nullptr)
    {
    }

    bool valid() const noexcept { return static_cast<bool>(_state); }

    /// As `future::then`; the returned future carries the same cancel function.
    template <typename F>
    auto then(F&& handler) const
    {
        LUMO_CHECK(_state);
        using R = typename details::then_result<std::decay_t<F>, T>::type;
        return cancellable_future<R, E>(details::chain(_state, std::forward<F>(handler)), _cancel);
    }

    typename details::get_result<T>::type get(std::chrono::milliseconds timeout) const
    {
        LUMO_CHECK(_state);
        return _state->get(timeout);
    }

    /// Runs the producer's cancel function on the calling thread; what it does is the producer's
    /// business.
    void cancel() const
    {
        if (_cancel) {
            (*_cancel)();
        }
    }

    operator future<T, E>() const { return future<T, E>(_state); }

private:
    template <typename, typename>
    friend class cancellable_future;

    /// The futures of one chain share one cancel function: a `then` copies no captures.
    using SharedCancel = std::shared_ptr<const std::function<void()>>;

    cancellable_future(std::shared_ptr<details::precursor<T, E>> state, SharedCancel cancel)
        : _state(std::move(state)), _cancel(std::move(cancel))
    {
    }

    std::shared_ptr<details::precursor<T, E>> _state;
    SharedCancel _cancel;
};

/// The producer's side. Set each promise once: a second result replaces the first and is handed to
/// the continuation again (two results set at once from two threads reach it in either order).
/// Neither copied nor moved; share it through a shared pointer.
template <typename T, typename E>
class promise : noncopyable
{
public:
    /// Continuations of this promise's chain run on `executor`, which every state of the chain
    /// keeps alive.
    explicit promise(SharedExecutor executor = executors::Sync::get())
        : _state(std::make_shared<details::precursor<T, E>>(std::move(executor)))
    {
    }

    /// `set_value(v)` for a value type, `set_value()` for void.
    template <typename... V>
    void set_value(V&&... value)
    {
        if constexpr (std::is_void_v<T>) {
            static_assert(sizeof...(V) == 0, "a promise of void takes no value");
            _state->set_value(expected<T, E>());
        } else {
            static_assert(sizeof...(V) == 1, "set_value takes one value");
            _state->set_value(expected<T, E>(T(std::forward<V>(value)...)));
        }
    }

    /// Fails the promise with an exception object (or an std::exception_ptr).
    template <typename Ex>
    void set_exception(Ex&& exception)
    {
        std::exception_ptr error;
        if constexpr (std::is_same_v<std::decay_t<Ex>, std::exception_ptr>) {
            error = std::forward<Ex>(exception);
        } else {
            error = std::make_exception_ptr(std::forward<Ex>(exception));
        }
        _state->set_value(expected<T, E>(std::move(error)));
    }

    future<T, E> get_future()
    {
        return future<T, E>(_state);
    }

    template <typename C>
    cancellable_future<T, E> get_cancellable_future(C&& cancel)
    {
        return cancellable_future<T, E>(_state, std::function<void()>(std::forward<C>(cancel)));
    }

private:
    std::shared_ptr<details::precursor<T, E>> _state;
};

/// An already failed future on the inline executor, whose cancel function does nothing:
/// `rejectedFuture<void>(std::logic_error("..."))`.
template <typename T, typename E = std::exception_ptr, typename Ex>
cancellable_future<T, E> rejectedFuture(Ex&& exception)
{
    promise<T, E> rejected;
    rejected.set_exception(std::forward<Ex>(exception));
    return rejected.get_cancellable_future([] {});
}

}  // namespace lumo
