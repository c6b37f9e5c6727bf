/*
 * Encodes a reply by building a header from the mandatory status and whichever optional parts are
 * present, then handing it to the shared frame writer together with the payload. HTTP headers are
 * folded into JSON by multimapWithDuplicatesToJson.
 */
#include "Pellwire/Protocol/Messages/Reply.h"

#include "Pellwire/Protocol/Messages/MultimapJson.h"

namespace lumo::pellwire::messages {

Reply::Reply(Status status, std::shared_ptr<Status> httpStatus, std::multimap<std::string, std::string> httpHeaders,
             std::string continuationToken, std::shared_ptr<TokenReissueResult> tokenReissueResult, TypedPayloadPtr payload,
             std::string_view id)
    : Message(id),
      status(std::move(status)),
      httpStatus(std::move(httpStatus)),
      httpHeaders(std::move(httpHeaders)),
      continuationToken(std::move(continuationToken)),
      tokenReissueResult(std::move(tokenReissueResult)),
      payload(std::move(payload))
{
}

lumo::TNRawBytesPtr Reply::encode() const
{
    nlohmann::json header;
    header[Key::METHOD] = MethodKey::REPLY;
    header[Key::STATUS] = status.to_json();
    // A null httpStatus leaves http_status out of the header entirely.
    if (httpStatus)
        header[Key::HTTP_STATUS] = httpStatus->to_json();
    // Example: headers A:1, A:2, B:3 become {"A":["1","2"],"B":"3"}; an empty multimap writes no
    // member.
    if (!httpHeaders.empty())
        header[Key::HTTP_HEADERS] = multimapWithDuplicatesToJson(httpHeaders);
    // As in init, an empty continuation token is omitted.
    if (!continuationToken.empty())
        header[Key::CONTINUATION_TOKEN] = continuationToken;
    if (tokenReissueResult)
    {
        // The reason becomes its wire name by indexing tokenReissueReasonStrings; at() throws
        // std::out_of_range for a value outside 0 to 7. The message is written even when empty.
        header[Key::CONTINUATION_TOKEN_STATUS] = {
            {Key::REISSUED, tokenReissueResult->reissued},
            {Key::REISSUE_REASON, tokenReissueReasonStrings.at(static_cast<std::size_t>(tokenReissueResult->reason))},
            {Key::REISSUE_MESSAGE, tokenReissueResult->message},
        };
    }
    return Message::encode(std::move(header), payload);
}

MessageMethod Reply::getMethod() const
{
    return REPLY;
}

TypedPayloadPtr Reply::getPayload() const
{
    return payload;
}

std::string Reply::getContinuationToken() const
{
    return continuationToken;
}

std::shared_ptr<TokenReissueResult> Reply::getTokenReissueResult() const
{
    return tokenReissueResult;
}

const Status& Reply::getStatus() const
{
    return status;
}

std::shared_ptr<Status> Reply::getHttpStatus() const
{
    return httpStatus;
}

const std::multimap<std::string, std::string>& Reply::getHttpHeaders() const
{
    return httpHeaders;
}

}  // namespace lumo::pellwire::messages
