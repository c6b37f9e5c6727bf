#import "ObjectOpening.h"

#import "OperationAnswer.h"
#import "PlatformLog.h"
#import "ZELDocument.h"
#import "ZELList.h"
#import "ZELMap.h"
#import "ZELObservers.h"
#import "ZELOpenOptions.h"
#import "ZELStream.h"

#include "Sync/ITSClient.h"
#include "TSOpenOptions.h"

#include <string>

using lumo::platform::logLine;
using lumo::platform::OperationAnswer;

namespace {

struct DocumentKind
{
    using Bridge = ZELDocumentObserver;
    using Wrapper = ZELDocument;
    using Outcome = lumo::ITSClient::DocumentResult;
    static constexpr const char* selector = "openDocumentWithOptions:delegate:completion:";
    static constexpr const char* operation = "openDocument";
    static constexpr const char* noun = "document";

    static auto open(lumo::ITSClient& client, const std::shared_ptr<Bridge>& bridge, const lumo::ITSOpenOptions& options)
    {
        return client.openDocument(bridge, options);
    }
    static Wrapper* wrap(const lumo::ITSClient::DocumentResult& outcome)
    {
        return [[ZELDocument alloc] initWithDocumentInternal:outcome.value];
    }
    static void bind(Wrapper* wrapper, Bridge& bridge) { bridge.setPlatformDocument(wrapper); }
};

struct ListKind
{
    using Bridge = ZELListObserver;
    using Wrapper = ZELList;
    using Outcome = lumo::ITSClient::ListResult;
    static constexpr const char* selector = "openListWithOptions:delegate:completion:";
    static constexpr const char* operation = "openList";
    static constexpr const char* noun = "list";

    static auto open(lumo::ITSClient& client, const std::shared_ptr<Bridge>& bridge, const lumo::ITSOpenOptions& options)
    {
        return client.openList(bridge, options);
    }
    static Wrapper* wrap(const Outcome& outcome) { return [[ZELList alloc] initWithListInternal:outcome.value]; }
    static void bind(Wrapper* wrapper, Bridge& bridge) { bridge.setPlatformList(wrapper); }
};

struct MapKind
{
    using Bridge = ZELMapObserver;
    using Wrapper = ZELMap;
    using Outcome = lumo::ITSClient::MapResult;
    static constexpr const char* selector = "openMapWithOptions:delegate:completion:";
    static constexpr const char* operation = "openMap";
    static constexpr const char* noun = "map";

    static auto open(lumo::ITSClient& client, const std::shared_ptr<Bridge>& bridge, const lumo::ITSOpenOptions& options)
    {
        return client.openMap(bridge, options);
    }
    static Wrapper* wrap(const Outcome& outcome) { return [[ZELMap alloc] initWithMapInternal:outcome.value]; }
    static void bind(Wrapper* wrapper, Bridge& bridge) { bridge.setPlatformMap(wrapper); }
};

struct StreamKind
{
    using Bridge = ZELStreamObserver;
    using Wrapper = ZELStream;
    using Outcome = lumo::ITSClient::StreamResult;
    static constexpr const char* selector = "openStreamWithOptions:delegate:completion:";
    static constexpr const char* operation = "openStream";
    static constexpr const char* noun = "stream";

    static auto open(lumo::ITSClient& client, const std::shared_ptr<Bridge>& bridge, const lumo::ITSOpenOptions& options)
    {
        return client.openStream(bridge, options);
    }
    static Wrapper* wrap(const lumo::ITSClient::StreamResult& outcome)
    {
        return [[ZELStream alloc] initWithStreamInternal:outcome.value];
    }
    static void bind(Wrapper* wrapper, Bridge& bridge) { bridge.setPlatformStream(wrapper); }
};

/// One open call: checks its arguments, makes the bridge for the delegate, asks the sync client
/// and, once it answers, makes the wrapper, binds the two and answers the completion. Each kind's
/// `wrap` answers a wrapper owned by the caller, not autoreleased, so that the answer takes over
/// the only reference the answering thread has.
template <typename Kind>
void openObject(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate, id completion)
{
    const std::string selector = Kind::selector;
    if (!completion)
        return logLine(lumo::TLLogLevel::critical, selector + " has no completion block, skipping call");
    auto answer = std::make_shared<OperationAnswer>(completion, true);
    if (!options)
    {
        logLine(lumo::TLLogLevel::critical, selector + " options not specified");
        return answer->answer([ZELResult resultWithInternalErrorMessage:@"No options specified"], nil);
    }
    if (!syncClient)
    {
        logLine(lumo::TLLogLevel::critical, selector + " called on invalid sync client");
        return answer->answer([ZELResult resultWithInternalErrorMessage:@"Client is in an invalid state, please reconnect"],
                              nil);
    }
    auto bridge = std::make_shared<typename Kind::Bridge>(delegate);
    // The record stays alive for the call whatever the application does with its options object.
    std::shared_ptr<lumo::TSOpenOptions> record = options.optionsInternal;
    const std::string operation = Kind::operation;
    logLine(lumo::TLLogLevel::debug, "calling " + operation);
    auto future = Kind::open(*syncClient, bridge, *record);
    using Outcome = typename Kind::Outcome;
    // The bridge is held only until the answer: afterwards its wrapper owns it, or nobody. A failed
    // open ends the bridge, so that a callback still under way leaves the delegate alone.
    auto slot = std::make_shared<std::shared_ptr<typename Kind::Bridge>>(std::move(bridge));
    future.then(
        [answer, slot, operation, delegate](const Outcome& outcome) {
            auto held = std::move(*slot);
            if (!held)
                return;  // answered already
            lumo::platform::AutoreleasePoolScope pool;
            logLine(lumo::TLLogLevel::debug, operation + " handler called");
            ZELResult* result = [ZELResult resultWithErrorInfo:outcome.error];
            if (![result isSuccessful])
            {
                Kind::bind(nil, *held);
                return answer->answer(result, nil);
            }
            typename Kind::Wrapper* wrapper = Kind::wrap(outcome);
            if (!wrapper)
            {
                Kind::bind(nil, *held);
                logLine(lumo::TLLogLevel::critical, operation + " returned invalid " + Kind::noun);
                return answer->answerUnspecified();
            }
            [wrapper setObserver:held];
            Kind::bind(wrapper, *held);
            logLine(lumo::TLLogLevel::debug, operation + " succeeded, returning " + Kind::noun);
            // From here a callback can take the delegate through the wrapper, and the application may
            // free the delegate in its completion if it keeps nothing of the wrapper: the answer holds
            // the delegate until it has given back the wrapper, and this thread keeps neither.
            answer->answerTaking(result, wrapper, delegate);
        },
        [answer, slot](const std::exception_ptr&) {
            if (auto held = std::move(*slot))
                Kind::bind(nil, *held);
            answer->answerUnspecified();
        });
}

}  // namespace

namespace lumo::platform {

void openDocument(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate,
                  void (^completion)(ZELResult*, ZELDocument*))
{
    openObject<DocumentKind>(std::move(syncClient), options, delegate, completion);
}

void openList(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate,
              void (^completion)(ZELResult*, ZELList*))
{
    openObject<ListKind>(std::move(syncClient), options, delegate, completion);
}

void openMap(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate,
             void (^completion)(ZELResult*, ZELMap*))
{
    openObject<MapKind>(std::move(syncClient), options, delegate, completion);
}

void openStream(std::shared_ptr<lumo::ITSClient> syncClient, ZELOpenOptions* options, id delegate,
                void (^completion)(ZELResult*, ZELStream*))
{
    openObject<StreamKind>(std::move(syncClient), options, delegate, completion);
}

}  // namespace lumo::platform
