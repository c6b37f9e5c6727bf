#include "Common/ThreadedExecutor.h"

#include <pthread.h>

#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <fmt/printf.h>

#include "Common/Locked.h"
#include "Common/Log.h"
#include "Common/Timer.h"

namespace lumo {

class ThreadedExecutor::Impl : public TLLoggable, noncopyable
{
public:
    Impl() : TLLoggable("ThreadedExecutor.Impl"), _workGuard(boost::asio::make_work_guard(_context))
    {
        TLLogLineHelper(this, TLLogLevel::trace) << "created";
    }

    ~Impl() override { TLLogLineHelper(this, TLLogLevel::trace) << "destroyed"; }

    // Threads left running would outlive the owner: the owner's destructor stops them.
    void stopUnlessStopped()
    {
        std::size_t running = 0;
        {
            std::lock_guard<std::mutex> lock(_threads.mutex);
            running = _threads.value.size();
        }
        if (_context.stopped() && running == 0) {
            return;
        }
        TLLogLineHelper(this, TLLogLevel::error) << "Must be stopped, but not stopped yet! " << running;
        stop();
    }

    // Each worker owns a reference to the pool's state, so a worker that stopped the pool (and was let
    // go rather than joined) can still leave the loop after the owner is gone.
    static void init_threads(const std::shared_ptr<Impl>& impl, size_t threads, const ThreadedExecutor* owner,
                             const std::string& name)
    {
        std::lock_guard<std::mutex> lock(impl->_threads.mutex);
        impl->_threads.value.reserve(threads);
        for (size_t i = 0; i < threads; ++i) {
            std::string threadName = fmt::sprintf("%d@%p%s", i, static_cast<const void*>(owner), name);
            impl->_threads.value.emplace_back(
                [impl, threadName = std::move(threadName)] { impl->workerLoop(threadName); });
        }
    }

    // Lines are written after each lock is released: a log sink may be slow or call back in.
    void stop()
    {
        TLLogLineHelper(this, TLLogLevel::debug) << "Stopping io_context";
        // A worker and the owner may both stop the pool at once.
        std::call_once(_workReleased, [this] { _workGuard.reset(); });
        _context.stop();
        auto droppedTimers = locked_take(_timers);
        TLLogLineHelper(this, TLLogLevel::debug) << "Killing pending timers: " << droppedTimers.size();
        droppedTimers.clear();
        auto threads = locked_take(_threads);
        TLLogLineHelper(this, TLLogLevel::debug) << "Joining worker threads: " << threads.size();
        joinThreads(threads);
        TLLogLineHelper(this, TLLogLevel::info) << "Stopped executor pool";
        auto droppedStrands = locked_take(_strands);
        TLLogLineHelper(this, TLLogLevel::debug) << "Killing pending strands: " << droppedStrands.size();
        droppedStrands.clear();
        TLLogLineHelper(this, TLLogLevel::debug) << "Executor stopped";
    }

    boost::asio::io_context& context() { return _context; }

    std::weak_ptr<Timer> allocateTimer()
    {
        auto timer = std::make_shared<Timer>(_context);
        std::lock_guard<std::mutex> lock(_timers.mutex);
        _timers.value.push_back(timer);
        return timer;
    }

    void deallocateTimer(const std::weak_ptr<Timer>& weak) { release(_timers, weak); }

    std::weak_ptr<boost::asio::io_context::strand> allocateStrand()
    {
        auto strand = std::make_shared<boost::asio::io_context::strand>(_context);
        std::lock_guard<std::mutex> lock(_strands.mutex);
        _strands.value.push_back(strand);
        return strand;
    }

    void deallocateStrand(const std::weak_ptr<boost::asio::io_context::strand>& weak) { release(_strands, weak); }

private:
    // The strong reference outlives the lock, so the object is destroyed outside it.
    template <typename U>
    static void release(Locked<std::list<std::shared_ptr<U>>>& lent, const std::weak_ptr<U>& weak)
    {
        auto strong = weak.lock();
        if (!strong) {
            return;
        }
        std::lock_guard<std::mutex> lock(lent.mutex);
        lent.value.remove(strong);
    }

    static void joinThreads(std::vector<std::thread>& threads)
    {
        const auto self = std::this_thread::get_id();
        for (auto& thread : threads) {
            // Joining itself would throw; a worker that stops its own pool is let go instead, and its
            // reference keeps the loop alive until it has left it.
            if (thread.get_id() == self) {
                thread.detach();
            } else if (thread.joinable()) {
                thread.join();
            }
        }
    }

    void workerLoop(const std::string& threadName)
    {
        const std::string fullName = "ThreadedExecutor" + threadName;
        // The system refuses names longer than 15 characters; log lines keep the full name.
        pthread_setname_np(pthread_self(), fullName.substr(0, 15).c_str());
        TLLogLineHelper(this, TLLogLevel::trace) << "Starting " << fullName;
        for (;;) {
            try {
                _context.run();
                break;
            } catch (const std::exception& e) {
                TLLogLineHelper(this, TLLogLevel::error) << "Std Exception: " << e.what();
            } catch (const boost::exception&) {
                TLLogLineHelper(this, TLLogLevel::error)
                    << "Unknown boost exception, diagnostic information follows:\n"
                    << boost::current_exception_diagnostic_information(true);
            } catch (...) {
                TLLogLineHelper(this, TLLogLevel::error)
                    << "Unknown exception, diagnostic information follows:\n"
                    << boost::current_exception_diagnostic_information(true);
            }
        }
        TLLogLineHelper(this, TLLogLevel::trace) << "Exiting " << fullName;
    }

    boost::asio::io_context _context;
    // Taken out whole by the stop that joins them, so that two stops never join one thread.
    Locked<std::vector<std::thread>> _threads;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _workGuard;
    std::once_flag _workReleased;
    Locked<std::list<std::shared_ptr<Timer>>> _timers;
    Locked<std::list<std::shared_ptr<boost::asio::io_context::strand>>> _strands;
};

ThreadedExecutor::ThreadedExecutor(size_t threads, std::string name)
{
    auto impl = std::make_shared<Impl>();
    _impl = impl;
    TLLogLineHelper(impl.get(), TLLogLevel::info) << "Creating " << threads << " threads in the executor pool";
    Impl::init_threads(impl, threads, this, name);
}

ThreadedExecutor::~ThreadedExecutor()
{
    _impl->stopUnlessStopped();
}

boost::asio::io_context& ThreadedExecutor::get_context()
{
    return _impl->context();
}

std::weak_ptr<Timer> ThreadedExecutor::allocateTimer()
{
    return _impl->allocateTimer();
}

void ThreadedExecutor::deallocateTimer(std::weak_ptr<Timer> timer)
{
    _impl->deallocateTimer(timer);
}

std::weak_ptr<boost::asio::io_context::strand> ThreadedExecutor::allocateStrand()
{
    return _impl->allocateStrand();
}

void ThreadedExecutor::deallocateStrand(std::weak_ptr<boost::asio::io_context::strand> strand)
{
    _impl->deallocateStrand(strand);
}

void ThreadedExecutor::stop()
{
    _impl->stop();
}

}  // namespace lumo
