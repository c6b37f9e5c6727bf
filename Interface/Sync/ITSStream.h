#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/ErrorInfo.h"
#include "Common/Json.h"
#include "Common/TFuture.h"
#include "Sync/ITSSubscriptions.h"
#include "Sync/TSListenable.h"
#include "Sync/TSObjectMetadata.h"
#include "Sync/TSOperationResult.h"

namespace lumo {

struct TSStreamMetadata : TSObjectMetadata
{
    explicit TSStreamMetadata(std::int32_t timeToLive = -1) { ttl = timeToLive; }
};

/// One published message: its SID and its data.
class ITSStreamMessage
{
public:
    virtual std::string getSid() const = 0;
    virtual std::shared_ptr<ITSJsonObject> getData() const = 0;
    virtual ~ITSStreamMessage() = default;
};

struct TSStreamMessage : ITSStreamMessage
{
    TSStreamMessage(std::string messageSid, std::shared_ptr<ITSJsonObject> messageData)
        : sid(std::move(messageSid)), data(std::move(messageData))
    {
    }

    std::string getSid() const override { return sid; }
    std::shared_ptr<ITSJsonObject> getData() const override { return data; }

    std::string sid;
    std::shared_ptr<ITSJsonObject> data;
};

class ITSStream;

class ITSStreamObserver
{
public:
    /// Called by the open chain once the caller's result is settled, not by the stream.
    virtual void onOpened(std::shared_ptr<ITSStream> stream) = 0;
    virtual void onRemoved(const TSEventContext& context) = 0;
    /// One message object per event, shared by every observer.
    virtual void onMessagePublished(const TSEventContext& context, std::shared_ptr<const ITSStreamMessage> message) = 0;
    virtual void onErrorOccurred(const TErrorInfo& error) = 0;
    virtual void onSubscriptionChanged(TSSubscriptionState state) = 0;
    virtual ~ITSStreamObserver() = default;
};

/// The message stream handle the platform layer calls. The stream keeps no messages: every
/// client that has it open hears each message as it is published.
class ITSStream
{
public:
    virtual std::string getSid() const = 0;
    /// Empty when the stream has none.
    virtual std::string getUniqueName() const = 0;
    /// Seconds since the epoch; 0 when the stream does not expire.
    virtual std::int64_t getExpirationDate() const = 0;
    /// The new message's SID. Runs beside the queued operations, at once.
    virtual future<TSOperationResult<std::string>> publishMessage(std::shared_ptr<ITSJsonObject> data) = 0;
    virtual future<TSOperationResult<void>> setTtl(int ttl) = 0;
    virtual future<TSOperationResult<void>> removeStream() = 0;
    virtual void subscribe() = 0;
    virtual void unsubscribe() = 0;
    virtual ~ITSStream() = default;
};

}  // namespace lumo
