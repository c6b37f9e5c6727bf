#include "Pellwire/Protocol/Messages/UpstreamRequest.h"

#include "Common/Log.h"
#include "Pellwire/Protocol/LogMask.h"
#include "Pellwire/Protocol/Messages/MultimapJson.h"

namespace lumo::pellwire::messages {

std::string to_string(lumo::HttpMethod method)
{
    static const std::string POST = "POST";
    static const std::string GET = "GET";
    static const std::string PUT = "PUT";
    static const std::string DELETE = "DELETE";
    switch (method)
    {
        case lumo::HttpMethod::GET: return GET;
        case lumo::HttpMethod::PUT: return PUT;
        case lumo::HttpMethod::DELETE: return DELETE;
        default: return POST;
    }
}

UpstreamRequest::UpstreamRequest(std::shared_ptr<lumo::ITNHttpRequest> request, std::string activeGrant,
                                 std::string host, std::string path, lumo::HttpMethod httpMethod, Multimap params,
                                 Multimap headers, lumo::optional<std::string> payloadType, std::string_view id)
    : Message(id),
      request(std::move(request)),
      activeGrant(std::move(activeGrant)),
      host(std::move(host)),
      path(std::move(path)),
      httpMethod(httpMethod),
      params(std::move(params)),
      headers(std::move(headers)),
      payloadType(std::move(payloadType))
{
}

lumo::TNRawBytesPtr UpstreamRequest::encode() const
{
    nlohmann::json httpRequest;
    httpRequest[Key::HTTP_REQUEST_HOST] = host;
    httpRequest[Key::HTTP_REQUEST_PATH] = path;
    httpRequest[Key::METHOD] = to_string(httpMethod);
    if (!params.empty())
        httpRequest[Key::HTTP_REQUEST_PARAMS] = multimapWithDuplicatesToJson(params);
    if (!headers.empty())
        httpRequest[Key::HTTP_REQUEST_HEADERS] = multimapWithDuplicatesToJson(headers);

    nlohmann::json header;
    header[Key::METHOD] = MethodKey::MESSAGE;
    header[Key::ACTIVE_GRANT] = activeGrant;
    header[Key::HTTP_REQUEST] = std::move(httpRequest);

    auto& body = request->requestPayload();
    const std::string type = payloadType ? payloadType.value() : DEFAULT_PAYLOAD_TYPE;
    const long size = body.size();
    lumo::TLPlainLogLineHelper(lumo::TLLogLevel::info)("Message::encode", 0) << "Payload size " << size;

    if (size < 1)
        return Message::encode(std::move(header), {});

    std::string text(static_cast<std::size_t>(size), '\0');
    body.read(text.data(), size);
    if (lumo::TLLog::enabled(lumo::TLLogLevel::info))
    {
        lumo::TLPlainLogLineHelper(lumo::TLLogLevel::info)("Message::encode", 0)
            << "Read Payload to string " << maskSecrets(text);
    }

    auto typed = std::make_shared<TypedPayload>(
        TypedPayload{type, std::make_shared<lumo::TNPayloadHelper<std::string>>(std::move(text))});
    return Message::encode(std::move(header), typed);
}

MessageMethod UpstreamRequest::getMethod() const
{
    return MESSAGE;
}

}  // namespace lumo::pellwire::messages
