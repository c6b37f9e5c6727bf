#pragma once

// The sync client as the platform layer sees it: made by `ITSFactory::createClient`
// (Common/Json.h), it opens documents, lists, maps and message streams and is shut down once.

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Json.h"
#include "Common/TFuture.h"
#include "Sync/TSOperationResult.h"

namespace lumo {

class ITSDocument;
class ITSDocumentObserver;
class ITSList;
class ITSListObserver;
class ITSMap;
class ITSMapObserver;
class ITSStream;
class ITSStreamObserver;

/// A description of the application, sent with every data-service request. Empty fields take
/// the client's defaults: "cpp" for `sdk`, the system's name, release and machine for `os`,
/// `osVer` and `pl`; `sdkVer` and `plVer` stay empty.
struct TSClientInfo
{
    std::string sdk;
    std::string sdkVer;
    std::string os;
    std::string osVer;
    std::string pl;
    std::string plVer;
};

/// How an object is to be opened; the platform layer implements it.
class ITSOpenOptions
{
public:
    enum OpenMode : std::int32_t
    {
        OpenOrCreate = 0,  ///< open, and create under that unique name when it does not exist (404)
        OpenExisting = 1,
        CreateNew = 2,
    };
    enum class Strategy : std::int32_t
    {
        OnDemand = 0,  ///< collections open without their items
        Prefetch = 1,  ///< collections ask for their items with the open
    };

    virtual const std::string& sidOrUniqueName() const = 0;
    /// One of `OpenMode`; any other value fails the open (status 0, code 1400).
    virtual std::int32_t openMode() const = 0;
    virtual const std::string& purpose() const = 0;
    /// Initial data of a created list, map or stream; may be empty.
    virtual std::shared_ptr<ITSJsonObject> context() const = 0;
    /// Initial data of a created document; may be empty.
    virtual std::shared_ptr<ITSJsonObject> data() const = 0;
    virtual Strategy strategy() const = 0;
    /// Time to live in seconds of a created object; -1 for none.
    virtual std::int32_t ttl() const = 0;
    virtual ~ITSOpenOptions() = default;
};

/// The entry point of the sync core.
///
/// Each open builds a fresh object, runs its open or create request by the options' mode and,
/// when that succeeds, answers the one live instance the client keeps for the object's SID (so a
/// second open of an open object yields the same instance, with both observers attached). The
/// returned future is settled on the thread that completes the request (inline continuations),
/// and only then is the observer told `onOpened`. The observer may be empty. A failed open
/// carries the object's failure unchanged; in open-or-create mode the failed open of a missing
/// object (404) leads to the create, and the observer hears nothing of that first failure.
///
/// After `shutdown` every open is answered at once with status 0, code 1403, "Client has
/// terminated already", and nothing is built or sent. Once `shutdown` has begun no request and
/// no subscription goes out: it stops the subscriptions, waits at most its timeout for the
/// requests in flight and cancels the rest, and detaches from the notification client. Every
/// operation of every object, in flight, queued behind another or called later, is answered
/// once: with its own result when it completed before, otherwise with 1403 (no mutator runs
/// then); by the time the first `shutdown` returns, all of them are, but for a result another
/// thread is delivering at that moment. It may be called from any
/// thread, more than once, and from inside observer callbacks and continuations (a second call
/// made while the first runs returns at once); objects already handed out stay usable as
/// handles but hear no more remote events. An application then stops its Pellwire client and
/// its pool; continuations of callers on the pool that it has not run by then run when the pool
/// is destroyed.
///
/// The client must outlive every object it handed out that is still in use.
class ITSClient
{
public:
    using DocumentResult = TSOperationResult<std::shared_ptr<ITSDocument>>;
    using ListResult = TSOperationResult<std::shared_ptr<ITSList>>;
    using MapResult = TSOperationResult<std::shared_ptr<ITSMap>>;
    using StreamResult = TSOperationResult<std::shared_ptr<ITSStream>>;

    virtual future<DocumentResult> openDocument(std::weak_ptr<ITSDocumentObserver> observer,
                                                const ITSOpenOptions& options) = 0;
    virtual future<ListResult> openList(std::weak_ptr<ITSListObserver> observer, const ITSOpenOptions& options) = 0;
    virtual future<MapResult> openMap(std::weak_ptr<ITSMapObserver> observer, const ITSOpenOptions& options) = 0;
    virtual future<StreamResult> openStream(std::weak_ptr<ITSStreamObserver> observer,
                                            const ITSOpenOptions& options) = 0;
    virtual void shutdown(int timeoutMs) = 0;
    virtual ~ITSClient() = default;
};

}  // namespace lumo
