#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Json.h"
#include "Common/TOptional.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/TSCoreDataActivity.h"

namespace lumo {

/// What the document requests report to their document, keyed by request id.
class ITSDocumentActivityObserver
{
public:
    virtual void onErrorOccurred(int requestId, const TErrorInfo& error) = 0;
    virtual ~ITSDocumentActivityObserver() = default;
    virtual void onDocumentOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                                  const std::string& url, const std::string& revision, std::int32_t eventId,
                                  std::int64_t expirationDate, std::shared_ptr<ITSJsonObject> data) = 0;
    virtual void onDocumentUpdated(int requestId, const std::string& revision, std::int32_t eventId,
                                   std::shared_ptr<ITSJsonObject> data, std::int64_t expirationDate) = 0;
    virtual void onDocumentRead(int requestId, std::shared_ptr<ITSJsonObject> data, const std::string& revision,
                                std::int32_t eventId) = 0;
    virtual void onDocumentRemoved(int requestId) = 0;
    virtual void onMetadataUpdated(int requestId, std::int64_t expirationDate) = 0;
    virtual void onMutationSucceeded(int requestId, std::shared_ptr<ITSJsonObject> data, std::int64_t expirationDate,
                                     const std::string& revision, std::int32_t eventId) = 0;
    virtual void onMutationNeedsRetry(int requestId) = 0;
    /// An update or mutation was stored (the service answered 200) but its answer could not be
    /// read, so its revision and event id are unknown; `data` is what it wrote.
    virtual void onDocumentStored(int requestId, std::shared_ptr<ITSJsonObject> data) = 0;
    /// A retried mutation met a conflict after an attempt that got no answer; `written` is the
    /// data that attempt carried, which the service may have stored.
    virtual void onMutationConflictAfterLostReply(int requestId, std::shared_ptr<ITSJsonObject> written) = 0;
};

/// One request on the data service's document resource. Subclasses choose the request and
/// read its answer; this class holds the reporting and the shared verdict rules.
class TSDocumentActivity : public TSCoreDataActivity
{
public:
    enum class Kind
    {
        Create,
        Open,
        Remove,
        SetTtl,
        Update,
        Read,
        Mutate,
    };

    struct Arguments
    {
        std::string sidOrUniqueName;  ///< open
        std::string url;              ///< all but create and open
        std::shared_ptr<ITSJsonObject> data;
        optional<std::string> uniqueName;  ///< create
        optional<std::string> purpose;     ///< create
        std::shared_ptr<TSObjectMetadata> metadata;
        optional<std::string> revision;  ///< the write's condition ("If-Match")
    };

    TSDocumentActivity(Kind kind, const std::shared_ptr<ITSCoreDataActivityContext>& context,
                       std::weak_ptr<ITSEntityInstanceObserver> instanceObserver, int requestId,
                       std::weak_ptr<ITSDocumentActivityObserver> observer, Arguments arguments);

    static const char* className(Kind kind);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;
    void onError(const TErrorInfo& error) override;
    /// A write of the data (`setData`): its answer settles callers whose continuations run on
    /// the pool, so it needs no trip through the pool first.
    bool handlesAnswersWhereTheyArrive() const override { return _kind == Kind::Update; }

private:
    int readAnswer(const std::string& body);
    /// A write answered 200 whose body cannot be read: it is stored all the same, and sending it
    /// again could overwrite a newer write of another client.
    int storedWithoutState(const char* what);
    void reportInternal(const std::string& message);

    const Kind _kind;
    const std::weak_ptr<ITSDocumentActivityObserver> _observer;
    const Arguments _args;
};

}  // namespace lumo
