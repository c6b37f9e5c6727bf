#pragma once

// Answers a message: the gateway answers the client's init, update, upstream requests and
// notification-context messages with it (the HTTP-style response travels in its HTTP status, headers and
// payload); the client answers received messages with it. Immutable; encodes on any thread.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Pellwire/Protocol/Messages/Message.h"
#include "Pellwire/Protocol/Messages/Status.h"
#include "Pellwire/Protocol/Messages/TokenReissueResult.h"

namespace lumo::pellwire::messages {

class Reply : public Message
{
public:
    Reply(Status status, std::shared_ptr<Status> httpStatus, std::multimap<std::string, std::string> httpHeaders,
          std::string continuationToken, std::shared_ptr<TokenReissueResult> tokenReissueResult, TypedPayloadPtr payload,
          std::string_view id);

    lumo::TNRawBytesPtr encode() const override;
    MessageMethod getMethod() const override;
    TypedPayloadPtr getPayload() const override;
    virtual std::string getContinuationToken() const;
    virtual std::shared_ptr<TokenReissueResult> getTokenReissueResult() const;
    virtual const Status& getStatus() const;
    /// Empty when the reply carries no HTTP status.
    virtual std::shared_ptr<Status> getHttpStatus() const;
    virtual const std::multimap<std::string, std::string>& getHttpHeaders() const;

private:
    const Status status;
    const std::shared_ptr<Status> httpStatus;
    const std::multimap<std::string, std::string> httpHeaders;
    const std::string continuationToken;
    const std::shared_ptr<TokenReissueResult> tokenReissueResult;
    const TypedPayloadPtr payload;
};

}  // namespace lumo::pellwire::messages
