#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Noncopyable.h"
#include "Common/OperationResult.h"
#include "Common/TOptional.h"
#include "HttpTransport/HttpMethod.h"
#include "HttpTransport/ITNPayload.h"
#include "HttpTransport/ITNStream.h"

namespace lumo {

class ITNHttpResponse;
class TNHttpResponse;

/// An HTTP-style request as a transport sees it. Shared by the caller, the transport and the
/// continuation of `ITNHttpTransport::sendRequest`; never copied. No locks: the transport alone
/// reads the body, and writes the response body before it completes its future.
class ITNHttpRequest : noncopyable
{
public:
    using Headers = std::multimap<std::string, std::string>;

    virtual ~ITNHttpRequest() = default;

    virtual const std::string& uri() const = 0;
    virtual HttpMethod method() const = 0;
    /// Ordered by name; several values of one name stay in the order they were added.
    virtual const Headers& headers() const = 0;
    virtual Headers& headers() = 0;
    /// Empty when the request has no time-out of its own and the transport's default applies.
    virtual optional<std::chrono::milliseconds> timeout() const = 0;
    virtual ITNIStream& requestPayload() = 0;
    virtual ITNOStream& responsePayload() = 0;
};

/// URI, method, headers and time-out of a request; the body streams are left to the subclass.
class TNHttpRequestBase : public ITNHttpRequest
{
public:
    TNHttpRequestBase(const std::string& uri, HttpMethod method, const Headers& headers,
                      optional<std::chrono::milliseconds> timeout);

    const std::string& uri() const override;
    HttpMethod method() const override;
    const Headers& headers() const override;
    Headers& headers() override;
    optional<std::chrono::milliseconds> timeout() const override;

private:
    std::string m_uri;
    HttpMethod m_method;
    Headers m_headers;
    optional<std::chrono::milliseconds> m_timeout;
};

/// The request that callers build (with `std::make_shared`): its body is read once through
/// `requestPayload`, and the transport writes the reply body into `responsePayload`, which the
/// adapted response then shares without copying.
class TNHttpRequest : public TNHttpRequestBase
{
public:
    using TransportResult = TOperationResult<std::shared_ptr<ITNHttpResponse>, TSharedError>;
    using Result = TOperationResult<std::shared_ptr<TNHttpResponse>, TSharedError>;

    /// `body` may be empty for a request without a body.
    TNHttpRequest(const std::string& uri, HttpMethod method, const Headers& headers,
                  optional<std::chrono::milliseconds> timeout, std::shared_ptr<ITNPayload> body);

    ITNIStream& requestPayload() override;
    ITNOStream& responsePayload() override;

    /// Joins the transport's outcome with the received body. A failure keeps its error and
    /// message and drops any response; a success carries an empty message and a response over
    /// the very bytes the transport wrote. A success without a response object is passed on as
    /// a failure (error 1) instead of an empty response.
    Result adaptResponse(TransportResult& result) const;

    class TNOStream : public ITNOStream
    {
    public:
        TNOStream();

        long write(const char* data, long count) override;
        explicit operator bool() const override;

        const std::shared_ptr<ITNPayload>& payload() const { return m_payload; }

    private:
        std::shared_ptr<TNPayloadHelper<std::vector<char>>> m_buffer;
        std::shared_ptr<ITNPayload> m_payload;
    };

    class TNIStream : public ITNIStream
    {
    public:
        explicit TNIStream(std::shared_ptr<ITNPayload> body);

        long size() const override;
        /// Reading a request without a body copies nothing.
        long read(char* buffer, long count) override;
        explicit operator bool() const override;

    private:
        std::shared_ptr<ITNPayload> m_body;
        long m_position = 0;
    };

private:
    TNOStream m_responseSink;
    TNIStream m_requestSource;
};

}  // namespace lumo
