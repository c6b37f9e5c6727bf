/*
 * Describes one HTTP request: its URI, method, headers, optional timeout and a readable stream
 * over the body payload. An in-memory sink grows as the response body arrives. adaptResponse turns
 * the transport's result and the sink's collected bytes into the caller's Result, which holds a
 * TNHttpResponse on success.
 */
#include "HttpTransport/TNHttpRequest.h"

#include <algorithm>
#include <cstring>

#include "HttpTransport/TNHttpResponse.h"

namespace lumo {

TNHttpRequestBase::TNHttpRequestBase(const std::string& uri, HttpMethod method, const Headers& headers,
                                     optional<std::chrono::milliseconds> timeout)
    : m_uri(uri), m_method(method), m_headers(headers), m_timeout(std::move(timeout))
{
}

const std::string& TNHttpRequestBase::uri() const
{
    return m_uri;
}

HttpMethod TNHttpRequestBase::method() const
{
    return m_method;
}

const ITNHttpRequest::Headers& TNHttpRequestBase::headers() const
{
    return m_headers;
}

ITNHttpRequest::Headers& TNHttpRequestBase::headers()
{
    return m_headers;
}

optional<std::chrono::milliseconds> TNHttpRequestBase::timeout() const
{
    return m_timeout;
}

TNHttpRequest::TNHttpRequest(const std::string& uri, HttpMethod method, const Headers& headers,
                             optional<std::chrono::milliseconds> timeout, std::shared_ptr<ITNPayload> body)
    : TNHttpRequestBase(uri, method, headers, std::move(timeout)), m_requestSource(std::move(body))
{
}

ITNIStream& TNHttpRequest::requestPayload()
{
    return m_requestSource;
}

ITNOStream& TNHttpRequest::responsePayload()
{
    return m_responseSink;
}

TNHttpRequest::Result TNHttpRequest::adaptResponse(TransportResult& result) const
{
    // A transport error passes through with its message and no response.
    if (result.error != TSharedError::None)
        return Result{result.error, result.message, nullptr};
    // A success always carries a response; should one come without, the caller must not be
    // handed a success it cannot read.
    if (!result.value)
        return Result{TSharedError::Failed, "Empty response", nullptr};
    // The response reads the sink's payload, which holds every byte written to responsePayload.
    return Result{TSharedError::None, std::string(),
                  std::make_shared<TNHttpResponse>(result.value, m_responseSink.payload())};
}

TNHttpRequest::TNOStream::TNOStream()
    : m_buffer(std::make_shared<TNPayloadHelper<std::vector<char>>>(std::vector<char>())), m_payload(m_buffer)
{
}

long TNHttpRequest::TNOStream::write(const char* data, long count)
{
    // A count of zero or less appends nothing but is still returned as the number written.
    if (count > 0)
        m_buffer->data().insert(m_buffer->data().end(), data, data + count);
    return count;
}

TNHttpRequest::TNOStream::operator bool() const
{
    // The sink never reports a failed state.
    return true;
}

TNHttpRequest::TNIStream::TNIStream(std::shared_ptr<ITNPayload> body) : m_body(std::move(body)) {}

long TNHttpRequest::TNIStream::size() const
{
    // A missing body reads as size 0, so read returns 0 at once.
    return m_body ? static_cast<long>(m_body->size()) : 0;
}

long TNHttpRequest::TNIStream::read(char* buffer, long count)
{
    // The copy is the smaller of what was asked for and what remains: with a 10-byte body,
    // position 8 and a count of 5, two bytes are copied.
    const long copied = std::min(count, size() - m_position);
    if (copied <= 0)
        return 0;
    std::memcpy(buffer, m_body->begin() + m_position, static_cast<std::size_t>(copied));
    m_position += copied;
    return copied;
}

TNHttpRequest::TNIStream::operator bool() const
{
    // True while unread bytes remain; false after the last byte or when there is no body.
    return m_body && m_position < size();
}

}  // namespace lumo
