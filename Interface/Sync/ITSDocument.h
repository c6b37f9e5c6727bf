/*
 * Declares the document side of the sync interface: the handle the platform layer calls, the
 * observer it is told through, and the mutator that computes new data. The handle's data is read
 * at once through `getData`, while changes and removal answer futures that carry a
 * `TSOperationResult`. The observer is told of the open, remote updates with the data before them,
 * removal, errors and subscription state.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/ErrorInfo.h"
#include "Common/Json.h"
#include "Common/TFuture.h"
#include "Common/TOptional.h"
#include "Sync/ITSSubscriptions.h"
#include "Sync/TSListenable.h"
#include "Sync/TSObjectMetadata.h"
#include "Sync/TSOperationResult.h"

namespace lumo {

/// Computes new document data from the current data; an empty result means no change.
class ITSMutator
{
public:
    // The current data comes in as a const object, so the answer must be a new object rather than
    // an edit of the argument.
    virtual std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) = 0;
    virtual ~ITSMutator() = default;
};

class ITSDocument;

class ITSDocumentObserver
{
public:
    virtual void onOpened(std::shared_ptr<ITSDocument> document) = 0;
    virtual void onRemoved(const TSEventContext& context) = 0;
    virtual void onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                           std::shared_ptr<const ITSJsonObject> previousData) = 0;
    virtual void onErrorOccurred(const TErrorInfo& error) = 0;
    // The revision is only a reference for the duration of the call; copy it to keep it, unlike
    // the list and map observers, which receive their own copy.
    virtual void onSyncStateChanged(TSSubscriptionState state, const std::string& revision) = 0;
    virtual ~ITSDocumentObserver() = default;
};

/// The document handle the platform layer calls.
class ITSDocument
{
public:
    using DataResult = TSOperationResult<std::shared_ptr<const ITSJsonObject>>;

    virtual std::string getSid() = 0;
    virtual std::string getUniqueName() = 0;
    virtual std::string getPurpose() = 0;
    virtual std::int64_t getExpirationDate() = 0;
    /// The current data, shared; empty before the first create or open result.
    virtual std::shared_ptr<ITSJsonObject> getData() = 0;
    virtual future<TSOperationResult<void>> setTtl(int ttl) = 0;
    virtual future<DataResult> setData(std::shared_ptr<ITSJsonObject> data,
                                       std::shared_ptr<TSDocumentMetadata> metadata) = 0;
    virtual future<DataResult> mutateData(std::shared_ptr<ITSMutator> mutator,
                                          std::shared_ptr<TSDocumentMetadata> metadata) = 0;
    virtual future<TSOperationResult<void>> removeDocument() = 0;
    virtual void subscribe() = 0;
    virtual void unsubscribe() = 0;
    virtual ~ITSDocument() = default;
};

}  // namespace lumo
