/*
 * Turns a frame into a message in four steps that fill one ParseContext in order. readFraming
 * checks the first line (name, version and header size, split at blanks) and cuts out the header
 * text and a payload slice. readHeader parses that text as JSON and takes "method" and "id".
 * readPayload checks the declared "payload_size" against the slice and wraps it as a typed
 * payload. Then the dispatch table picks the builder whose method name matches without regard to
 * case. Each step reads what the earlier ones set, so their order is fixed, and every rejection
 * goes through reportParseError, which throws with a copy of the frame.
 */
#include "Pellwire/Protocol/Parser.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/throw_exception.hpp>

#include "Common/JsonText.h"
#include "Common/Log.h"
#include "Pellwire/Protocol/Exception.h"
#include "Pellwire/Protocol/Messages/ClientUpdate.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"
#include "Pellwire/Protocol/Messages/Ping.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/Update.h"
#include "Pellwire/Protocol/Shape.h"

namespace lumo::pellwire {

namespace {

using json = nlohmann::json;

// Never destroyed, so a parse still running while the program exits can use it.
const std::string& PREFIX = *new std::string("Can not parse incoming message. ");

// Compares without regard to ASCII letter case, as the "C" locale does, without the per-character
// locale look-ups of the general comparison: every incoming frame runs through it several times.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y)
            continue;
        // Setting bit 0x20 lowers an ASCII capital, and the range test keeps apart other pairs
        // that differ only in that bit. '@' (0x40) and '`' (0x60) both become 0x60 but are not
        // letters, so they are unequal, while 'A' and 'a' both become 'a' and match.
        const auto lower = x | 0x20;
        if (lower != (y | 0x20) || lower < 'a' || lower > 'z')
            return false;
    }
    return true;
}

// Splits at the first blank; a text without a blank is both halves.
std::pair<std::string_view, std::string_view> splitAtBlank(std::string_view text)
{
    // Only one blank is consumed, so "a  b" gives "a" and " b".
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos)
        return {text, text};
    return {text.substr(0, blank), text.substr(blank + 1)};
}

// Reads a decimal number the way the C library's atol does (leading white space, one optional sign,
// digits up to the first other character, none giving 0), saturating instead of overflowing.
std::int64_t readDecimal(std::string_view text)
{
    // Example: "  -42x" skips the blanks, takes the sign and the digits 4 and 2, stops at 'x' and
    // gives -42.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::int64_t value = 0;
    // Below this limit, value * 10 + 9 cannot overflow; once the value reaches it, the next digit
    // sets the maximum. So a number saturates slightly before the true limit, and a negative one
    // ends at minus the maximum, never at the minimum.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 10 - 9;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value < limit ? value * 10 + (text[i] - '0') : std::numeric_limits<std::int64_t>::max();
    return negative ? -value : value;
}

// A JSON number as a signed 32-bit value: integers keep their low 32 bits, floats lose their fraction.
// A float outside the 64-bit range (or not a number) gives the smallest 32-bit value, which no payload
// size or status code can equal.
std::int32_t toInt32(const json& value)
{
    if (value.is_number_float())
    {
        const double d = std::trunc(value.get<double>());
        // NaN fails both comparisons, and both bounds lie inside the 64-bit range, so the cast
        // below is defined.
        if (!(d >= -9.2e18 && d <= 9.2e18))
            return std::numeric_limits<std::int32_t>::min();
        // Going through the unsigned 32-bit type keeps the low 32 bits: -1.5 truncates to -1,
        // whose low bits give -1 again, and 4294967297.0 gives 1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(d)));
    }
    if (value.is_number_unsigned())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    // Signed integers; any other kind throws the library's type error.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
}

// The member `key` of `object`, or null when absent. Reading a member of a value that is not an object
// throws the library's type error.
const json* member(const json& object, const std::string& key)
{
    // at() on a non-object throws the library's type error, so this line never returns normally;
    // its result is discarded.
    if (!object.is_object())
        (void)object.at(key);
    const auto found = object.find(key);
    // The pointer refers into `object` and stays valid only while that value is unchanged.
    return found == object.end() ? nullptr : &*found;
}

const std::string* stringMember(const json& object, const std::string& key)
{
    const json* value = member(object, key);
    // A member of any other kind counts as absent, so callers report it as missing rather than as
    // mistyped.
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

const std::string& requiredString(const ParseContext& context, const std::string& key)
{
    const std::string* value = stringMember(context.header, key);
    // reportMissingField never returns, so the dereference below is reached only with a found
    // string.
    if (!value)
        Parser::reportMissingField(context, key);
    return *value;
}

std::string optionalString(const json& object, const std::string& key)
{
    const std::string* value = stringMember(object, key);
    // Absent and non-string members both give the empty string.
    return value ? *value : std::string();
}

const JsonShape& statusShape()
{
    // Never destroyed, as the keys it copies: a frame may still be parsed while the program exits.
    static const auto* shape = new JsonShape{{Key::STATUS_STATUS, json::value_t::string},
                                             {Key::STATUS_CODE, json::value_t::number_unsigned}};
    return *shape;
}

std::uint32_t statusCode(const json& status)
{
    // Keeps the low 32 bits of the code; the shape test has already made sure it is an unsigned
    // integer.
    return static_cast<std::uint32_t>(status.at(Key::STATUS_CODE).get<std::uint64_t>());
}

Status readStatus(const ParseContext& context)
{
    const json* status = member(context.header, Key::STATUS);
    // An absent or non-object status is reported as missing, naming the method from the context.
    if (!status || !status->is_object())
        Parser::reportMissingField(context, Key::STATUS);
    std::string reason;
    if (!has_shape(*status, statusShape(), reason))
        Parser::reportMalformedObject(context, reason, Key::STATUS);

    std::uint32_t errorCode = 0;
    // errorCode is optional. toInt32 converts any number or boolean, other kinds throw the type
    // error, and a negative value wraps to its unsigned 32-bit form (-1 gives 4294967295).
    if (const json* code = member(*status, Key::STATUS_ERROR_CODE))
        errorCode = static_cast<std::uint32_t>(toInt32(*code));
    return Status(statusCode(*status), status->at(Key::STATUS_STATUS).get_ref<const std::string&>(), errorCode);
}

std::shared_ptr<Status> readHttpStatus(const ParseContext& context)
{
    const json* status = member(context.header, Key::HTTP_STATUS);
    // Unlike readStatus, an absent or non-object HTTP status is no error, but a present one must
    // still have the status shape.
    if (!status || !status->is_object())
        return {};
    std::string reason;
    if (!has_shape(*status, statusShape(), reason))
        Parser::reportMalformedObject(context, reason, Key::HTTP_STATUS);
    const std::uint32_t code = statusCode(*status);
    // A code of 0 is treated as if no HTTP status were present.
    if (code == 0)
        return {};
    return std::make_shared<Status>(code, status->at(Key::STATUS_STATUS).get_ref<const std::string&>(), 0);
}

std::shared_ptr<TokenReissueResult> readTokenReissueResult(const ParseContext& context)
{
    const json* result = member(context.header, Key::CONTINUATION_TOKEN_STATUS);
    if (!result || !result->is_object())
        return {};
    // Any failure reading this object, such as a missing or non-boolean "reissued" or a non-string
    // reason or message, is logged and gives a result that is not reissued, with reason UNKNOWN
    // and an empty message, instead of rejecting the frame.
    try
    {
        const bool reissued = result->at(Key::REISSUED).get<bool>();
        std::string reasonText;
        if (const json* reason = member(*result, Key::REISSUE_REASON))
            reasonText = reason->get<std::string>();
        std::string message;
        if (const json* text = member(*result, Key::REISSUE_MESSAGE))
            message = text->get<std::string>();

        auto reason = TokenReissueReason::UNKNOWN;
        // Reasons are matched exactly, case included, against the texts before UNKNOWN, whose enum
        // position serves as the count; unmatched or absent text stays UNKNOWN.
        for (std::size_t i = 0; i < TokenReissueReason::UNKNOWN; ++i)
        {
            if (tokenReissueReasonStrings[i] == reasonText)
            {
                reason = static_cast<TokenReissueReason>(i);
                break;
            }
        }
        return std::make_shared<TokenReissueResult>(TokenReissueResult{reissued, reason, std::move(message)});
    }
    catch (const std::exception& e)
    {
        lumo::TLPlainLogLineHelper(lumo::TLLogLevel::error)("Pellwire", 0)
            << "Failed to parse continuation token meta: " << e.what();
        return std::make_shared<TokenReissueResult>(TokenReissueResult{false, TokenReissueReason::UNKNOWN, {}});
    }
}

std::multimap<std::string, std::string> readHttpHeaders(const ParseContext& context)
{
    std::multimap<std::string, std::string> headers;
    const json* object = member(context.header, Key::HTTP_HEADERS);
    if (!object || !object->is_object())
        return headers;
    // Each array element becomes its own entry under the name, in array order, because the
    // multimap adds an equal key after those already there. So {"a":["x","y"],"b":"z"} gives
    // (a,x), (a,y), (b,z). Non-string values throw the type error, which leaves the parse.
    for (const auto& [name, value] : object->items())
    {
        if (value.is_array())
        {
            for (const auto& element : value)
                headers.emplace(name, element.get<std::string>());
        }
        else
        {
            headers.emplace(name, value.get<std::string>());
        }
    }
    return headers;
}

ClientMetadata readMetadata(const ParseContext& context)
{
    ClientMetadata metadata;
    const json* object = member(context.header, Key::CLIENT_METADATA);
    // Only absence or null gives the default metadata; any other non-object kind makes
    // stringMember throw the library's type error.
    if (!object || object->is_null())
        return metadata;
    for (const auto& [key, field] : clientMetadataFields())
    {
        // Each listed field is set through its member pointer only when the metadata has a string
        // under its key; other fields keep their default.
        if (const std::string* text = stringMember(*object, *key))
            metadata.*field = *text;
    }
    return metadata;
}

using MessagePtr = std::shared_ptr<messages::Message>;

MessagePtr buildInit(const ParseContext& context)
{
    // The token is init's only required field; the continuation token and active grant default to
    // empty.
    const std::string& token = requiredString(context, Key::TOKEN);
    AuthStruct auth(token, optionalString(context.header, Key::CONTINUATION_TOKEN),
                    optionalString(context.header, Key::ACTIVE_GRANT), nullptr);
    return std::make_shared<messages::Init>(std::move(auth), readMetadata(context), context.id);
}

MessagePtr buildUpdate(const ParseContext& context)
{
    return std::make_shared<messages::Update>(requiredString(context, Key::TOKEN), context.id);
}

MessagePtr buildPing(const ParseContext& context)
{
    return std::make_shared<messages::Ping>(context.id);
}

MessagePtr buildReply(const ParseContext& context)
{
    // Read in this order, so a missing or malformed status is reported before any problem with the
    // HTTP status.
    Status status = readStatus(context);
    auto httpStatus = readHttpStatus(context);
    std::string continuationToken = optionalString(context.header, Key::CONTINUATION_TOKEN);
    auto reissueResult = readTokenReissueResult(context);
    auto headers = readHttpHeaders(context);
    return std::make_shared<messages::Reply>(std::move(status), std::move(httpStatus), std::move(headers),
                                             std::move(continuationToken), std::move(reissueResult), context.typedPayload,
                                             context.id);
}

MessagePtr buildClose(const ParseContext& context)
{
    return std::make_shared<messages::Close>(readStatus(context), context.typedPayload, context.id);
}

MessagePtr buildNotification(const ParseContext& context)
{
    // Both fields are required; the message type is checked first, so it is the one reported when
    // both are absent.
    const std::string& messageType = requiredString(context, Key::MESSAGE_TYPE);
    const std::string& ctxId = requiredString(context, Key::NOTIFICATION_CTX_ID);
    return std::make_shared<messages::Notification>(messageType, ctxId, context.typedPayload, context.id);
}

MessagePtr buildPutNotificationContext(const ParseContext& context)
{
    return std::make_shared<messages::PutNotificationContext>(requiredString(context, Key::NOTIFICATION_CTX_ID),
                                                              context.typedPayload, context.id);
}

MessagePtr buildDeleteNotificationContext(const ParseContext& context)
{
    return std::make_shared<messages::DeleteNotificationContext>(
        requiredString(context, Key::NOTIFICATION_CTX_ID), context.id);
}

MessagePtr buildClientUpdate(const ParseContext& context)
{
    return std::make_shared<messages::ClientUpdate>(requiredString(context, Key::CLIENT_UPDATE_TYPE), context.id);
}

// Ties one method key, held by address, to the builder for that method.
struct DispatchRow
{
    const std::string* method;
    MessagePtr (*build)(const ParseContext&);
};

const std::array<DispatchRow, 9>& dispatchTable()
{
    // A function-local static, built on the first call; concurrent first calls wait for that one
    // initialization.
    static const std::array<DispatchRow, 9> table = {{
        {&MethodKey::INIT, buildInit},
        {&MethodKey::UPDATE, buildUpdate},
        {&MethodKey::PING, buildPing},
        {&MethodKey::REPLY, buildReply},
        {&MethodKey::CLOSE, buildClose},
        {&MethodKey::NOTIFICATION, buildNotification},
        {&MethodKey::PUT_NOTIFICATION_CTX, buildPutNotificationContext},
        {&MethodKey::DELETE_NOTIFICATION_CTX, buildDeleteNotificationContext},
        {&MethodKey::CLIENT_UPDATE, buildClientUpdate},
    }};
    return table;
}

// A payload that is a stretch of its frame: it keeps the frame alive instead of copying the bytes.
class FrameSlice : public lumo::ITNPayload
{
public:
    // Holding the frame pointer keeps the bytes valid after parse returns and the caller drops its
    // own reference.
    FrameSlice(lumo::TNRawBytesPtr frame, std::size_t offset, std::size_t size)
        : frame(std::move(frame)), offset(offset), length(size)
    {
    }

    const char* begin() const override { return frame->data() + offset; }
    std::size_t size() const override { return length; }

private:
    lumo::TNRawBytesPtr frame;
    std::size_t offset;
    std::size_t length;
};

// Cuts the header text and the payload out of the frame.
void readFraming(ParseContext& context)
{
    const char* data = context.frame->data();
    const std::size_t size = context.frame->size();
    const std::string_view frame(data, size);

    const auto cr = frame.find('\r');
    // The first line must end in "\r\n"; a '\r' as the very last byte is rejected here too.
    if (cr == std::string_view::npos || cr + 1 >= size || data[cr + 1] != '\n')
        reportParseError(context, PREFIX + "New line symbol is not found.");

    // The first line holds the protocol name, version and header size, separated by single blanks.
    // With fewer blanks, splitAtBlank repeats the last part, so "NAME VER" gives the size text
    // "VER".
    const auto [name, rest] = splitAtBlank(frame.substr(0, cr));
    const auto [version, sizeText] = splitAtBlank(rest);
    if (!equalsIgnoringCase(name, PROTOCOL_NAME))
        reportParseError(context, PREFIX + "Protocol name is incorrect.");
    if (!equalsIgnoringCase(version, PROTOCOL_VERSION))
        reportParseError(context, PREFIX + "Version is incorrect.");
    if (sizeText.empty())
        reportParseError(context, PREFIX + "Header size is incorrect.");

    const std::size_t headerStart = cr + 2;
    // Checked before the size test below, which subtracts one from the remaining length and would
    // wrap if nothing were left.
    if (headerStart == size)
        reportParseError(context, PREFIX + "JSON header object is not present.");

    // A leading '-' gives a negative size, rejected next; digits beyond the range saturate and
    // then fail the data-size test.
    const std::int64_t headerSize = readDecimal(sizeText);
    if (headerSize < 0)
        reportParseError(context, PREFIX + "Header size is incorrect.");
    const std::size_t remaining = size - headerStart;
    // The header must leave at least one byte after it; the next test requires two, the "\r\n".
    if (static_cast<std::uint64_t>(headerSize) > remaining - 1)
        reportParseError(context, PREFIX + "Header size is larger than data.");

    const std::size_t headerEnd = headerStart + static_cast<std::size_t>(headerSize);
    // Example: if "{}\r\nabc\r\n" follows the first line with size 2, the header is "{}", the
    // bytes at headerEnd are "\r\n", and the payload section "abc\r\n" becomes a 3-byte slice.
    if (headerEnd + 1 >= size || data[headerEnd] != '\r' || data[headerEnd + 1] != '\n')
        reportParseError(context, PREFIX + "There are no \"\\r\\n\" after the header.");
    context.headerText = std::string_view(data + headerStart, static_cast<std::size_t>(headerSize));

    const std::size_t payloadStart = headerEnd + 2;
    const std::size_t section = size - payloadStart;
    if (section == 0)
        return;
    // A payload section always ends in the two bytes the writer puts after the payload; one byte alone
    // cannot be a payload.
    if (section < 2)
        reportParseError(context, PREFIX + "There are no \"\\r\\n\" after the payload.");
    // The last two bytes of the section are left out of the slice without being examined.
    context.payload = std::make_shared<FrameSlice>(context.frame, payloadStart, section - 2);
}

void readHeader(ParseContext& context)
{
    try
    {
        // Only the library's parse error becomes a rejection; other exceptions pass through
        // unchanged.
        context.header = parseJsonText(context.headerText);
    }
    catch (const json::parse_error& e)
    {
        reportParseError(context, PREFIX + e.what());
    }
    // A header that parses to null becomes an empty object, so it is rejected below for its
    // missing "method" rather than by a type error; any other non-object makes the member look-ups
    // throw.
    if (context.header.is_null())
        context.header = json::object();

    const std::string* method = stringMember(context.header, Key::METHOD);
    if (!method)
        Parser::reportMissingField(context, Key::METHOD);
    const std::string* id = stringMember(context.header, Key::REQUEST_ID);
    if (!id)
        Parser::reportMissingField(context, Key::REQUEST_ID);
    // Set only after both tests, so a missing "id" is reported with an empty method name. Both
    // views point into `header`, which must not be reassigned afterwards.
    context.method = *method;
    context.id = *id;
}

void readPayload(ParseContext& context)
{
    const json* declared = member(context.header, Key::PAYLOAD_SIZE);
    // Without a numeric "payload_size", no typed payload is made and any payload section in the
    // frame is ignored; a size of 0 does the same.
    if (!declared || !declared->is_number())
        return;
    const std::int32_t value = toInt32(*declared);
    if (value == 0)
        return;
    // A frame without payload section has a real payload size of 0.
    const std::uint64_t real = context.payload ? context.payload->size() : 0;
    const auto widened = static_cast<std::int64_t>(value);
    // A declared size must equal the slice's length, and a declared size with no payload section
    // is compared against 0. A negative value shows in the text as its 64-bit wrap, so -1 appears
    // as 18446744073709551615.
    if (widened < 0 || static_cast<std::uint64_t>(widened) != real)
    {
        reportParseError(context, PREFIX + Key::PAYLOAD_SIZE + " value is not equal to real payload size (" +
                                      std::to_string(static_cast<std::uint64_t>(widened)) + " != " +
                                      std::to_string(real) + ")");
    }
    const std::string* type = stringMember(context.header, Key::PAYLOAD_TYPE);
    // An absent or non-string "payload_type" falls back to the default type.
    context.typedPayload = std::make_shared<TypedPayload>(TypedPayload{type ? *type : DEFAULT_PAYLOAD_TYPE,
                                                                       context.payload});
}

}  // namespace

void reportParseError(const ParseContext& context, const std::string& text)
{
    std::string frame;
    // A null frame gives an empty copy.
    if (context.frame)
        frame.assign(context.frame->begin(), context.frame->end());
    // BOOST_THROW_EXCEPTION also records the throwing function, file and line in the exception.
    BOOST_THROW_EXCEPTION(exception() << pellwire_message_xcp_info(text)
                                      << pellwire_code_xcp_info(Error::PARSE_ERROR)
                                      << pellwire_parse_xcp_info(std::move(frame)));
}

void Parser::reportMissingField(const ParseContext& context, const std::string& field)
{
    reportParseError(context, PREFIX + "Field '" + field + "' must exist for " + std::string(context.method) + " method");
}

void Parser::reportMalformedObject(const ParseContext& context, const std::string& reason, const std::string& field)
{
    reportParseError(context, PREFIX + "'" + field + "' object is invalid (" + reason + ")");
}

std::shared_ptr<messages::Message> Parser::parse(const lumo::TNRawBytesPtr& frame)
{
    ParseContext context;
    context.frame = frame;
    // A null frame is rejected with the same text as a frame without a line end.
    if (!frame)
        reportParseError(context, PREFIX + "New line symbol is not found.");

    readFraming(context);
    readHeader(context);
    readPayload(context);

    // Each row is tried in turn, comparing without regard to case; the first match builds the
    // message.
    for (const auto& row : dispatchTable())
    {
        if (equalsIgnoringCase(context.method, *row.method))
            return row.build(context);
    }
    // reportParseError never returns, so the function needs no return after it.
    reportParseError(context, PREFIX + "Unknown method: " + std::string(context.method));
}

}  // namespace lumo::pellwire
