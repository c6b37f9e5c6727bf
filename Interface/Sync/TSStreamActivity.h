#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Json.h"
#include "Common/OncePromise.h"
#include "Common/TOptional.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/TSCoreDataActivity.h"
#include "Sync/TSOperationResult.h"

namespace lumo {

/// The caller's side of one publish: settled once, with the message SID or the first failure.
using TSPublishPromise = OncePromise<TSOperationResult<std::string>>;

/// A publish as its stream's memory of heard messages follows it: in flight until released,
/// with its request.
class TSPublishInFlight
{
public:
    virtual ~TSPublishInFlight() = default;
    /// The service stored the message as `messageSid` and the stream is gone: only its publisher
    /// hears of it, and its event is no news to the stream's next instance.
    virtual void storedWithoutStream(const std::string& messageSid) = 0;
};

/// What the stream requests report to their stream, keyed by request id; a publish carries
/// its caller's promise instead.
class ITSStreamActivityObserver
{
public:
    virtual void onErrorOccurred(int requestId, const TErrorInfo& error) = 0;
    virtual ~ITSStreamActivityObserver() = default;
    virtual void onStreamOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                                const std::string& url, const std::string& messagesUrl,
                                std::int64_t expirationDate) = 0;
    virtual void onMessagePublished(int requestId, const std::string& messageSid, std::shared_ptr<ITSJsonObject> data,
                                    TSPublishPromise& promise) = 0;
    virtual void onStreamRemoved(int requestId) = 0;
    virtual void onMetadataUpdated(int requestId, std::int64_t expirationDate) = 0;
    virtual void onOutOfBandError(TSPublishPromise& promise, const TErrorInfo& error) = 0;
};

/// One request on the data service's stream resource or a stream's messages url.
class TSStreamActivity : public TSCoreDataActivity
{
public:
    enum class Kind
    {
        Create,
        Open,
        Remove,
        SetTtl,
        Publish,
    };

    struct Arguments
    {
        std::string sidOrUniqueName;       ///< open
        std::string url;                   ///< remove and setTtl: the stream's url; publish: its messages url
        optional<std::string> uniqueName;  ///< create
        std::shared_ptr<TSObjectMetadata> metadata;
        std::shared_ptr<ITSJsonObject> data;        ///< publish
        std::shared_ptr<TSPublishPromise> promise;  ///< publish
        /// publish: held until the request is released, which tells its stream the publish has ended
        std::shared_ptr<TSPublishInFlight> inFlight;
    };

    TSStreamActivity(Kind kind, const std::shared_ptr<ITSCoreDataActivityContext>& context,
                     std::weak_ptr<ITSEntityInstanceObserver> instanceObserver, int requestId,
                     std::weak_ptr<ITSStreamActivityObserver> observer, Arguments arguments);
    ~TSStreamActivity() override;

    static const char* className(Kind kind);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;
    void onError(const TErrorInfo& error) override;

private:
    int readAnswer(const std::string& body);
    void reportFailure(const TErrorInfo& error);

    const Kind _kind;
    const std::weak_ptr<ITSStreamActivityObserver> _observer;
    const Arguments _args;
};

}  // namespace lumo
