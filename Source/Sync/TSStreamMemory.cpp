#include "Sync/TSStreamMemory.h"

#include <algorithm>
#include <exception>
#include <functional>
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
        _toldOurs.remember(sid);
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
        const auto oldest = _maybeOurs.oldest();
        if (oldest.second >= firstInFlight || _stored.count(oldest.first) > 0) {
            return;
        }
        _maybeOurs.forgetOldest();
        _others.remember(oldest.first);
    }
}

void TSStreamMemory::Sids::remember(const std::string& sid, std::uint64_t lastBegun)
{
    if (!_sids.insert(sid).second) {
        return;
    }
    if (_order.size() == REMEMBERED_MESSAGES) {
        forgetOldest();
    }
    _order.emplace_back(sid, lastBegun);
}

bool TSStreamMemory::Sids::forget(const std::string& sid)
{
    if (_sids.erase(sid) == 0) {
        return false;
    }
    _order.erase(std::find_if(_order.begin(), _order.end(), [&](const auto& heard) { return heard.first == sid; }));
    return true;
}

void TSStreamMemory::Sids::forgetOldest()
{
    _sids.erase(_order.front().first);
    _order.pop_front();
}

std::shared_ptr<TSStreamMemory> TSStreamMemories::of(const std::string& sid)
{
    std::lock_guard<std::mutex> lock(_mutex);
    forgetIdleLocked();
    auto& memory = _memories[sid];
    if (!memory) {
        memory = std::make_shared<TSStreamMemory>();
    }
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
        idle.emplace_back(lastUsed, it->first);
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
