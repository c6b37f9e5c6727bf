#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "Common/Json.h"
#include "Sync/ITSStream.h"
#include "Sync/TSStreamActivity.h"

namespace lumo {

/// Which messages of one stream a client's observers have heard, so that each reaches them once.
/// Another client's message comes once (a repeated delivery is caught while it is remembered); one
/// of ours twice, by its publish's reply and by the service's event, in either order. Until the
/// reply comes, that event cannot be told from another client's message except by its data: an
/// event heard while a publish of the same data is in flight is kept apart from the others until
/// that publish has ended, and a message of ours told by its reply is kept apart until its event
/// comes. Neither is forgotten because of other traffic, ours or anyone's: what is kept apart is
/// bounded by what is really in flight (the publishes not yet ended, the events not yet come).
/// Once both reports have come, ours is remembered with the others', so a repeated delivery (or
/// reply) of it is caught as theirs is; of those at most `REMEMBERED_MESSAGES` are kept, the
/// oldest forgotten first.
///
/// A message of ours whose event has not come within `eventWait` of its reply is taken as one
/// whose event was lost, and is remembered with the others from then on. That is safe as long as
/// `eventWait` exceeds the delivery time of any event: the service delivers subscription events
/// within seconds (`Timings::Sync::estimatedDeliveryTime` is the client's estimate until the
/// service gives its own), and a stream's events are not replayed after a lost connection (a
/// stream keeps no event position), so an event comes within that time or never. The
/// client uses its stream memory lifetime (`Timings::Sync::streamMemoryLifetime`, a minute), the
/// same wait after which an idle memory, and so anything it holds, is forgotten anyway.
///
/// One memory serves every instance a client opens of the stream, one after another or side by
/// side (`TSStreamMemories`): an event sent to an instance that has been let go reaches the next
/// one, and what the earlier one told, or published, is no news to it. Any thread; the reports
/// are asked in publication order.
class TSStreamMemory : public std::enable_shared_from_this<TSStreamMemory>
{
public:
    static constexpr std::size_t REMEMBERED_MESSAGES = 4096;
    using Clock = std::chrono::steady_clock;

    explicit TSStreamMemory(std::chrono::milliseconds eventWait) : _eventWait(eventWait) {}

    /// A publish of `data` is about to be sent; it is in flight until the returned token is
    /// released (with its request). Empty for data that cannot be sent.
    std::shared_ptr<TSPublishInFlight> publishing(std::shared_ptr<ITSJsonObject> data);
    /// The service stored a publish of ours as `sid`; told before its report is published.
    void stored(const std::string& sid);
    /// Whether this report of `message` is news, by its publish's reply (`local`) or by an event.
    bool firstReport(bool local, const ITSStreamMessage& message);
    /// An instance of the stream is let go: its memory is in use until then.
    void touch();
    /// When the memory was last in use: a report, the end of a publish, an instance let go.
    Clock::time_point lastUsed() const;
    /// Whether a message of ours told by its reply may still see its event come (within
    /// `eventWait` of its reply): forgetting the memory now would make that event news.
    bool awaitsEvents();

private:
    class InFlight;

    /// Message SIDs in the order heard, each with the last publish begun by then and when it was
    /// heard; at most `limit` of them (0: no limit), the oldest forgotten first.
    class Sids
    {
    public:
        struct Heard
        {
            std::string sid;
            std::uint64_t lastBegun = 0;
            Clock::time_point when;
        };

        explicit Sids(std::size_t limit = 0) : _limit(limit) {}
        void remember(const std::string& sid, std::uint64_t lastBegun = 0, Clock::time_point when = {});
        bool contains(const std::string& sid) const { return _index.count(sid) > 0; }
        bool forget(const std::string& sid);
        bool empty() const { return _order.empty(); }
        const Heard& oldest() const { return _order.front(); }
        void forgetOldest();

    private:
        const std::size_t _limit;
        std::list<Heard> _order;
        /// Into `_order`, whose entries stay in place: each SID is kept once.
        std::unordered_map<std::string_view, std::list<Heard>::iterator> _index;
    };

    void ended(std::uint64_t publish);
    /// Under `_mutex`.
    bool firstReportLocked(bool local, const ITSStreamMessage& message);
    /// Hands the events that can no longer be ours to `_others`.
    void settleMaybeOurs();
    /// Hands the messages of ours whose event is later than `_eventWait` to `_others`.
    void settleToldOurs(Clock::time_point now);

    const std::chrono::milliseconds _eventWait;
    mutable std::mutex _mutex;
    Clock::time_point _lastUsed = Clock::now();
    std::uint64_t _begun = 0;                          ///< publishes begun; the last one's number
    std::map<std::uint64_t, std::size_t> _inFlight;    ///< publish number: hash of its data
    std::set<std::string> _stored;                     ///< ours, replied, whose reply is not yet told
    Sids _toldOurs;   ///< ours told by the reply, oldest first; their events may still come
    Sids _maybeOurs;  ///< events heard while a publish of the same data was in flight
    Sids _others{REMEMBERED_MESSAGES};  ///< the other events heard, and ours once both their reports have come
};

/// One client's stream memories, by stream SID. A memory lives while an instance of its stream
/// or a publish through one holds it; once none does, it is kept for `lifetime` after its last
/// use (events sent to a let-go instance may still be on their way). Of such idle memories at most
/// `KEPT_IDLE` are kept besides those awaiting an event of ours (`TSStreamMemory::awaitsEvents`),
/// the least recently used forgotten first: a memory still awaiting such an event is forgotten
/// only once idle past its lifetime, when the events it awaited are taken as lost. Idle memories
/// are forgotten when a memory is asked for, never the one asked for. `lifetime` is also each
/// memory's wait for the events of ours (see `TSStreamMemory`). Any thread.
class TSStreamMemories
{
public:
    static constexpr std::size_t KEPT_IDLE = 16;

    explicit TSStreamMemories(std::chrono::milliseconds lifetime) : _lifetime(lifetime) {}

    /// The memory of the stream `sid`, a new one when none is kept.
    std::shared_ptr<TSStreamMemory> of(const std::string& sid);
    /// How many memories are kept, held or idle.
    std::size_t kept() const;
    std::chrono::milliseconds lifetime() const { return _lifetime; }

private:
    void forgetIdleLocked();

    const std::chrono::milliseconds _lifetime;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, std::shared_ptr<TSStreamMemory>> _memories;
};

}  // namespace lumo
