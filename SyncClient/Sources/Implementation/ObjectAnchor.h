#pragma once

#import <Foundation/Foundation.h>

#include <mutex>

namespace lumo::platform {

/// How threads of the library reach an Objective-C object without keeping it alive (this runtime
/// has no zeroing weak references): they hold the anchor weakly and take a retain only through
/// it. The object clears the anchor when its last reference goes, under the anchor's lock (its
/// `release` decides there), so no retain can reach an object being deallocated.
class ObjectAnchor
{
public:
    explicit ObjectAnchor(id object)
        : object_(object)
    {
    }
    ObjectAnchor(const ObjectAnchor&) = delete;
    ObjectAnchor& operator=(const ObjectAnchor&) = delete;

    /// The object with one retain the caller gives back, or nil once cleared.
    id retainObject()
    {
        id none = nil;
        return retainObjectWith(nil, none);
    }

    /// As `retainObject`, and `companion` retained with it under the same lock into
    /// `retainedCompanion`, both the caller's to give back; once cleared, nil and `companion` not
    /// touched. For what the object's owner keeps alive only as long as it keeps the object: while
    /// the object is there it still is.
    id retainObjectWith(id companion, id& retainedCompanion)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!object_)
            return nil;
        retainedCompanion = [companion retain];
        return [object_ retain];
    }

    /// Held by the object's release while it decides whether it lets go of its last reference.
    std::mutex& mutex() { return mutex_; }
    /// With `mutex()` held.
    void clearLocked() { object_ = nil; }

private:
    std::mutex mutex_;
    id object_;
};

/// The scope of an anchored object's `release`, around its `[super release]`: holds the anchor's
/// lock while a reference other than the last goes, and clears the anchor before the last one
/// goes, so no thread takes a new reference from then on. A null anchor does nothing.
class AnchoredRelease
{
public:
    AnchoredRelease(ObjectAnchor* anchor, id object)
    {
        if (!anchor)
            return;
        lock_ = std::unique_lock<std::mutex>(anchor->mutex());
        if ([object retainCount] > 1)
            return;
        anchor->clearLocked();
        lock_.unlock();
    }
    AnchoredRelease(const AnchoredRelease&) = delete;
    AnchoredRelease& operator=(const AnchoredRelease&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace lumo::platform
