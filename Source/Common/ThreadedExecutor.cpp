#include "Common/ThreadedExecutor.h"

#include <pthread.h>

#include <list>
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

    ~Impl() override
    {
        TLLogLineHelper(this, TLLogLevel::trace) << "destroyed";
        if (!_context.stopped() || !_threads.empty()) {
            TLLogLineHelper(this, TLLogLevel::error) << "Must be stopped, but not stopped yet! " << _threads.size();
            // Threads left running would outlive the loop they serve: stop them here.
            _context.stop();
            joinThreads();
        }
    }

    void init_threads(size_t threads, const ThreadedExecutor* owner, const std::string& name)
    {
        _threads.reserve(threads);
        for (size_t i = 0; i < threads; ++i) {
            std::string threadName = fmt::sprintf("%d@%p%s", i, static_cast<const void*>(owner), name);
            _threads.emplace_back([this, threadName = std::move(threadName)] { workerLoop(threadName); });
        }
    }

    void stop()
    {
        TLLogLineHelper(this, TLLogLevel::debug) << "Stopping io_context";
        if (_workGuard.owns_work()) {
            _workGuard.reset();
        }
        _context.stop();
        {
            std::lock_guard<std::mutex> lock(_timers.mutex);
            TLLogLineHelper(this, TLLogLevel::debug) << "Killing pending timers: " << _timers.value.size();
        }
        std::list<std::shared_ptr<Timer>> droppedTimers;
        {
            std::lock_guard<std::mutex> lock(_timers.mutex);
            droppedTimers.swap(_timers.value);
        }
        droppedTimers.clear();
        TLLogLineHelper(this, TLLogLevel::debug) << "Joining worker threads: " << _threads.size();
        joinThreads();
        TLLogLineHelper(this, TLLogLevel::info) << "Stopped executor pool";
        {
            std::lock_guard<std::mutex> lock(_strands.mutex);
            TLLogLineHelper(this, TLLogLevel::debug) << "Killing pending strands: " << _strands.value.size();
        }
        locked_take(_strands);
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

    void joinThreads()
    {
        const auto self = std::this_thread::get_id();
        for (auto& thread : _threads) {
            // Joining itself would throw; a worker that stops its own pool is let go instead.
            if (thread.get_id() == self) {
                thread.detach();
            } else if (thread.joinable()) {
                thread.join();
            }
        }
        _threads.clear();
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
    std::vector<std::thread> _threads;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _workGuard;
    Locked<std::list<std::shared_ptr<Timer>>> _timers;
    Locked<std::list<std::shared_ptr<boost::asio::io_context::strand>>> _strands;
};

ThreadedExecutor::ThreadedExecutor(size_t threads, std::string name)
{
    auto impl = std::make_shared<Impl>();
    _impl = impl;
    TLLogLineHelper(impl.get(), TLLogLevel::info) << "Creating " << threads << " threads in the executor pool";
    _impl->init_threads(threads, this, name);
}

ThreadedExecutor::~ThreadedExecutor() = default;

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
