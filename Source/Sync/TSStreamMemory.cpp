#include "Sync/TSStreamMemory.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <vector>

namespace lumo {

namespace {

/// What tells a message's data from other data: a hash of its text; none when it has no text.
optional<std::size_t> dataHash(const std::shared_ptr<ITSJsonObject>& data)
{
    try {
        if (data) {
            return std::hash<std::string>{}(data->serialize());
        }
    } catch (const std::exception&) {
        // Such data cannot be sent: no message of it can come.
    }
    return {};
}

}  // namespace

/// Holds the memory, not the stream: a request may end after its stream.
class TSStreamMemory::InFlight : public TSPublishInFlight
{
public:
    InFlight(std::shared_ptr<TSStreamMemory> memory, std::uint64_t number)
        : _memory(std::move(memory)), _number(number)
    {
    }
    ~InFlight() override { _memory->ended(_number); }

    void storedWithoutStream(const std::string& messageSid) override
    {
        std::lock_guard<std::mutex> lock(_memory->_mutex);
        // Told to nobody: taken as told by its reply, so that its event is no news to the
        // instance that comes next.
        _memory->firstReportLocked(true, TSStreamMessage(messageSid, nullptr));
    }

private:
    const std::shared_ptr<TSStreamMemory> _memory;
    const std::uint64_t _number;
};

std::shared_ptr<TSPublishInFlight> TSStreamMemory::publishing(std::shared_ptr<ITSJsonObject> data)
{
    const auto hash = dataHash(data);
    if (!hash) {
        return nullptr;
    }
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        number = ++_begun;
        _inFlight.emplace(number, *hash);
    }
    return std::make_shared<InFlight>(shared_from_this(), number);
}

void TSStreamMemory::stored(const std::string& sid)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stored.insert(sid);
}

void TSStreamMemory::ended(std::uint64_t publish)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _inFlight.erase(publish);
    _lastUsed = Clock::now();
    settleMaybeOurs();
}

void TSStreamMemory::touch()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _lastUsed = Clock::now();
}

TSStreamMemory::Clock::time_point TSStreamMemory::lastUsed() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastUsed;
}

bool TSStreamMemory::awaitsEvents()
{
    std::lock_guard<std::mutex> lock(_mutex);
    settleToldOurs(Clock::now());
    return !_toldOurs.empty();
}

bool TSStreamMemory::firstReport(bool local, const ITSStreamMessage& message)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return firstReportLocked(local, message);
}

bool TSStreamMemory::firstReportLocked(bool local, const ITSStreamMessage& message)
{
    const auto sid = message.getSid();
    _lastUsed = Clock::now();
    settleMaybeOurs();
    settleToldOurs(_lastUsed);
    // Once both reports of ours have come, only a repeated delivery can still come: the message is
    // kept with the others' for as long as they are.
    if (local) {
        _stored.erase(sid);
        if (_maybeOurs.forget(sid)) {
            _others.remember(sid);
            return false;
        }
        if (_toldOurs.contains(sid) || _others.contains(sid)) {
            return false;
        }
        _toldOurs.remember(sid, 0, _lastUsed);
        return true;
    }
    if (_toldOurs.forget(sid)) {
        _others.remember(sid);
        return false;
    }
    if (_maybeOurs.contains(sid) || _others.contains(sid)) {
        return false;
    }
    bool maybeOurs = _stored.count(sid) > 0;
    if (!maybeOurs && !_inFlight.empty()) {
        const auto hash = dataHash(message.getData());
        maybeOurs = hash && std::any_of(_inFlight.begin(), _inFlight.end(),
                                        [&](const auto& publish) { return publish.second == *hash; });
    }
    (maybeOurs ? _maybeOurs : _others).remember(sid, _begun);
    return true;
}

void TSStreamMemory::settleMaybeOurs()
{
    // An event may be a publish's that was in flight when it came: one numbered up to the last
    // begun by then.
    const auto firstInFlight = _inFlight.empty() ? _begun + 1 : _inFlight.begin()->first;
    while (!_maybeOurs.empty()) {
        const auto& oldest = _maybeOurs.oldest();
        if (oldest.lastBegun >= firstInFlight || _stored.count(oldest.sid) > 0) {
            return;
        }
        _others.remember(oldest.sid);
        _maybeOurs.forgetOldest();
    }
}

void TSStreamMemory::settleToldOurs(Clock::time_point now)
{
    // Heard in time order: the oldest first.
    while (!_toldOurs.empty() && now - _toldOurs.oldest().when > _eventWait) {
        _others.remember(_toldOurs.oldest().sid);
        _toldOurs.forgetOldest();
    }
}

void TSStreamMemory::Sids::remember(const std::string& sid, std::uint64_t lastBegun, Clock::time_point when)
{
    if (contains(sid)) {
        return;
    }
    if (_limit != 0 && _order.size() == _limit) {
        forgetOldest();
    }
    _order.push_back(Heard{sid, lastBegun, when});
    const auto last = std::prev(_order.end());
    _index.emplace(last->sid, last);
}

bool TSStreamMemory::Sids::forget(const std::string& sid)
{
    const auto found = _index.find(sid);
    if (found == _index.end()) {
        return false;
    }
    const auto heard = found->second;
    _index.erase(found);
    _order.erase(heard);
    return true;
}

void TSStreamMemory::Sids::forgetOldest()
{
    _index.erase(_order.front().sid);
    _order.pop_front();
}

std::shared_ptr<TSStreamMemory> TSStreamMemories::of(const std::string& sid)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto& kept = _memories[sid];
    if (!kept) {
        kept = std::make_shared<TSStreamMemory>(_lifetime);
    }
    // Held from here: not idle while the idle ones are looked at.
    auto memory = kept;
    forgetIdleLocked();
    return memory;
}

std::size_t TSStreamMemories::kept() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _memories.size();
}

void TSStreamMemories::forgetIdleLocked()
{
    // Idle: held by nothing but this map. Only this map, under the lock, makes a new holder of a
    // memory nothing else holds, so one found idle stays so while it is looked at.
    const auto now = TSStreamMemory::Clock::now();
    std::vector<std::pair<TSStreamMemory::Clock::time_point, std::string>> idle;
    for (auto it = _memories.begin(); it != _memories.end();) {
        if (it->second.use_count() > 1) {
            ++it;
            continue;
        }
        const auto lastUsed = it->second->lastUsed();
        if (now - lastUsed >= _lifetime) {
            it = _memories.erase(it);
            continue;
        }
        // Forgotten now, its message of ours whose event is still due would be news when it came.
        if (!it->second->awaitsEvents()) {
            idle.emplace_back(lastUsed, it->first);
        }
        ++it;
    }
    if (idle.size() <= KEPT_IDLE) {
        return;
    }
    std::sort(idle.begin(), idle.end());
    for (std::size_t i = 0; i + KEPT_IDLE < idle.size(); ++i) {
        _memories.erase(idle[i].second);
    }
}

}  // namespace lumo
