#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

namespace lumo {

class Timer;

/// The thread pool as the rest of the core sees it: one event loop, and the timers and strands
/// that the pool owns and lends out.
///
/// Borrowers get weak pointers only: a timer or strand lives until it is returned or the pool
/// stops, whichever comes first; a borrower that finds its pointer expired does nothing with it.
/// Every operation may be called from any thread.
class AbstractExecutor
{
public:
    virtual ~AbstractExecutor() = default;

    /// The event loop that every Asio object and strand of the core is bound to.
    virtual boost::asio::io_context& get_context() = 0;

    virtual std::weak_ptr<Timer> allocateTimer() = 0;
    /// Returns a timer; an empty, expired or already returned one is ignored.
    virtual void deallocateTimer(std::weak_ptr<Timer> timer) = 0;

    virtual std::weak_ptr<boost::asio::io_context::strand> allocateStrand() = 0;
    /// Returns a strand; an empty, expired or already returned one is ignored.
    virtual void deallocateStrand(std::weak_ptr<boost::asio::io_context::strand> strand) = 0;
};

}  // namespace lumo
