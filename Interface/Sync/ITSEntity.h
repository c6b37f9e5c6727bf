#pragma once

#include <string>

namespace lumo {

/// What the sync core needs of every object it hands out (document, list, map or stream).
class ITSEntity
{
public:
    virtual ~ITSEntity() = default;

    /// The object's SID; empty until its open or create has completed.
    virtual std::string sid() const = 0;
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

/// Asked by an object's destructor whether it was the instance handed out for its SID.
class ITSEntityLifetimeObserver
{
public:
    /// True: the object must cancel the SID's remote-event subscription; false: leave it.
    virtual bool onInstanceDestructing(const std::string& sid, ITSEntity* instance) = 0;

protected:
    ~ITSEntityLifetimeObserver() = default;
};

}  // namespace lumo
