#pragma once

#include <memory>
#include <string>

namespace lumo {

/// What the sync core needs of every object it hands out (document, list, map or stream).
class ITSEntity
{
public:
    virtual ~ITSEntity() = default;

    /// The object's SID; empty until its open or create has completed.
    virtual std::string sid() const = 0;

    /// Told by the client's shutdown once it has drained the requests: whatever operations the
    /// object still holds that wait to start are answered (1403). Nothing by default.
    virtual void onClientShutDown() {}
};

/// Told by data-service activities about objects they created, opened or removed.
class ITSEntityInstanceObserver
{
public:
    virtual void onEntityCreated(int requestId, const std::string& sid) = 0;
    virtual void onEntityOpened(int requestId, const std::string& sid) = 0;
    virtual void onEntityRemoved(int requestId, const std::string& sid) = 0;
    virtual ~ITSEntityInstanceObserver() = default;
};

/// Decides which instance is handed out for a SID (and so holds its subscription), and is
/// asked by an object's destructor whether it was that instance.
class ITSEntityLifetimeObserver
{
public:
    /// Registers `entity` under its SID unless a live instance holds the SID; answers the
    /// instance that holds it now.
    virtual std::shared_ptr<ITSEntity> upsertEntity(const std::shared_ptr<ITSEntity>& entity) = 0;
    /// True: the object must cancel the SID's remote-event subscription; false: leave it.
    virtual bool onInstanceDestructing(const std::string& sid, ITSEntity* instance) = 0;

protected:
    ~ITSEntityLifetimeObserver() = default;
};

}  // namespace lumo
