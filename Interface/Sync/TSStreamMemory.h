#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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
/// comes. So other clients' traffic never pushes out a message of ours whose second report may
/// still come. Once both have come, ours is remembered with the others', so a repeated delivery
/// (or reply) of it is caught as theirs is. Each memory keeps at most `REMEMBERED_MESSAGES`, the
/// oldest forgotten first.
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

private:
    class InFlight;

    /// Message SIDs in the order heard, each with the last publish begun by then.
    class Sids
    {
    public:
        /// Forgets the oldest one when full.
        void remember(const std::string& sid, std::uint64_t lastBegun = 0);
        bool contains(const std::string& sid) const { return _sids.count(sid) > 0; }
        bool forget(const std::string& sid);
        bool empty() const { return _order.empty(); }
        const std::pair<std::string, std::uint64_t>& oldest() const { return _order.front(); }
        void forgetOldest();

    private:
        std::deque<std::pair<std::string, std::uint64_t>> _order;
        std::set<std::string> _sids;
    };

    void ended(std::uint64_t publish);
    /// Under `_mutex`.
    bool firstReportLocked(bool local, const ITSStreamMessage& message);
    /// Hands the events that can no longer be ours to `_others`.
    void settleMaybeOurs();

    mutable std::mutex _mutex;
    Clock::time_point _lastUsed = Clock::now();
    std::uint64_t _begun = 0;                          ///< publishes begun; the last one's number
    std::map<std::uint64_t, std::size_t> _inFlight;    ///< publish number: hash of its data
    std::set<std::string> _stored;                     ///< ours, replied, whose reply is not yet told
    Sids _toldOurs;   ///< ours told by the reply; their events may still come
    Sids _maybeOurs;  ///< events heard while a publish of the same data was in flight
    Sids _others;     ///< the other events heard, and ours once both their reports have come
};

/// One client's stream memories, by stream SID. A memory lives while an instance of its stream
/// or a publish through one holds it; once none does, it is kept for `lifetime` after its last
/// use (events sent to a let-go instance may still be on their way), and of such idle memories at
/// most `KEPT_IDLE`, the least recently used forgotten first. Idle memories are forgotten when a
/// memory is asked for. Any thread.
class TSStreamMemories
{
public:
    static constexpr std::size_t KEPT_IDLE = 16;

    explicit TSStreamMemories(std::chrono::milliseconds lifetime) : _lifetime(lifetime) {}

    /// The memory of the stream `sid`, a new one when none is kept.
    std::shared_ptr<TSStreamMemory> of(const std::string& sid);
    /// How many memories are kept, held or idle.
    std::size_t kept() const;

private:
    void forgetIdleLocked();

    const std::chrono::milliseconds _lifetime;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, std::shared_ptr<TSStreamMemory>> _memories;
};

}  // namespace lumo
