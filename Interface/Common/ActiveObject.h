#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "Common/AbstractExecutor.h"
#include "Common/TFuture.h"

namespace lumo {

/// Base of an object whose public asynchronous operations run one at a time, in call order, on
/// the object's own strand of the pool, each answered at once with a future of void.
///
/// The host `T` derives `ActiveObject<T>` and `std::enable_shared_from_this<T>` publicly, is owned
/// by a std::shared_ptr, and declares one `ActiveMethod` member per operation, bound to `this` and
/// to its `...Impl` member function:
///
///     ActiveMethod<void (Host::*)(int)> _connect{this, &Host::connectImpl};
///     future<void> connect(int x) { return _connect(x); }
///
/// Once shutdown has begun (`markShuttingDown()`, at the latest in this base's destructor), or once
/// the pool is gone, a call fails at once with std::logic_error "Active object is shutting down"
/// and queues nothing; a queued call whose turn comes after that, or after the host is gone, fails
/// with "Host object is deleted", and one that the pool never runs (it stopped first) fails as
/// shutting down when the pool is destroyed. An exception thrown by an implementation is not caught: the pool's worker logs it and
/// that call's future never completes. Calls may be made from any thread, also from the strand.
///
/// Each object has a strand of its own that shares no queue with any other strand, so a handler
/// that blocks one object's strand never holds up another object's calls (it still occupies a
/// pool thread: implementations must not wait for work that needs the pool).
template <typename T>
class ActiveObject
{
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit ActiveObject(const std::shared_ptr<AbstractExecutor>& pool)
        : _pool(pool), _strand(boost::asio::make_strand(pool->get_context()))
    {
    }

    ~ActiveObject()
    {
        _shuttingDown.exchange(true);
        // A strand unlinks itself from its io_context's strand service when it goes. Once the pool,
        // and with it the io_context, is gone, that would touch freed memory: the strand's state is
        // kept instead (a few bytes, only for an object that outlived its pool).
        if (_pool.expired()) {
            keepStrandOfGonePool(std::move(_strand));
        }
    }

    ActiveObject(const ActiveObject&) = delete;
    ActiveObject& operator=(const ActiveObject&) = delete;

    bool isShuttingDown() const noexcept { return _shuttingDown.load(); }

    /// The failure of a call refused, or never run, because the object or its pool is ending.
    static constexpr const char* SHUTTING_DOWN = "Active object is shutting down";

    template <typename MemFn>
    class ActiveMethod;

    /// One queued operation of the host, over a member function of `T` returning void.
    template <typename... Args>
    class ActiveMethod<void (T::*)(Args...)>
    {
    public:
        using Method = void (T::*)(Args...);

        ActiveMethod(T* host, Method method) : _host(host), _method(method) {}

        /// Queues the call with copies of `args`; never runs it inline.
        template <typename... A>
        future<void> operator()(A&&... args) const
        {
            const auto& base = static_cast<const ActiveObject&>(*_host);
            if (base.isShuttingDown() || base._pool.expired()) {
                return rejectedFuture<void>(std::logic_error(SHUTTING_DOWN));
            }
            auto done = std::make_shared<promise<void>>();
            boost::asio::post(static_cast<ActiveObject&>(*_host)._strand, Invoke(done, std::forward<A>(args)...));
            return done->get_future();
        }

        /// The task to post: runs the implementation when the host is alive and not shutting down,
        /// then completes `done`; otherwise fails `done` with "Host object is deleted". A task
        /// that the pool never runs (it stopped first) fails `done` as shutting down.
        template <typename... A>
        std::function<void()> Invoke(std::shared_ptr<promise<void>> done, A&&... args) const
        {
            std::weak_ptr<T> weakHost = _host->weak_from_this();
            auto run = [weakHost, done, method = _method,
                        stored = std::tuple<std::decay_t<Args>...>(std::forward<A>(args)...)]() {
                auto host = weakHost.lock();
                if (host && !static_cast<const ActiveObject&>(*host).isShuttingDown()) {
                    auto arguments = stored;
                    std::apply([&](auto&... a) { ((*host).*method)(a...); }, arguments);
                    done->set_value();
                } else {
                    done->set_exception(std::logic_error("Host object is deleted"));
                }
            };
            return runOrAnswerDropped(std::move(run), [done] {
                done->set_exception(std::logic_error(SHUTTING_DOWN));
            });
        }

    private:
        T* _host;
        Method _method;
    };

protected:
    /// Begins the shutdown; raising it again changes nothing.
    void markShuttingDown() noexcept { _shuttingDown.exchange(true); }

    const Strand& strand() const noexcept { return _strand; }

private:
    static void keepStrandOfGonePool(Strand&& strand)
    {
        static std::mutex mutex;
        static auto* kept = new std::vector<Strand>();  // reachable for ever, by design
        std::lock_guard<std::mutex> lock(mutex);
        kept->push_back(std::move(strand));
    }

    std::weak_ptr<AbstractExecutor> _pool;
    Strand _strand;
    std::atomic<bool> _shuttingDown{false};
};

}  // namespace lumo
