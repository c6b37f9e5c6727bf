#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "Common/Noncopyable.h"
#include "Common/Singleton.h"

namespace lumo {

/// Log levels, number for number those of the logging library.
enum class TLLogLevel : int
{
    trace = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    critical = 5,
    off = 6,
};

/// Hands out process-wide object ids "1", "2", ... (never reused). Lock-free.
class TLObjectIdGenerator : public TSingleton<TLObjectIdGenerator>
{
public:
    std::string next();

private:
    std::atomic<std::uint64_t> _counter{0};
};

/// Base of every long-lived object: its log prefix (its role) and its process-wide object id,
/// both fixed at construction.
class TLLoggable
{
public:
    explicit TLLoggable(std::string prefix);
    virtual ~TLLoggable() = default;

    virtual const std::string& logPrefix() const;
    virtual const std::string& logObjectId() const;

private:
    std::string _logPrefix;
    std::string _logObjectId;
};

/// One log line: text is streamed in, and the line is written when the object is destroyed.
///
/// The line reads "<thread> | <object id> | <prefix> | <message>" (thread handle right-aligned in
/// 18 columns, object id in 6 and left out when not shown); a message longer than the maximum
/// length is cut to that many bytes and "..." is appended. It goes to the process-wide logger
/// named "lumo"; when there is none the line is dropped silently. Writing never throws.
/// Make, fill and destroy a line within one statement on one thread.
///
/// Whether the logger keeps the line is asked once, at construction: a line it would drop copies
/// nothing and ignores what is streamed into it. Text that is costly to make (masked frames, dumps)
/// is made only under `enabled()`, or through a macro built on `TL_LOG_IF_ENABLED`, which skips
/// the whole statement.
class TLLog : noncopyable
{
public:
    TLLog(const std::string& prefix, const std::string& objectId, TLLogLevel level, bool showObjectId,
          size_t maxLength);
    ~TLLog();

    /// Whether the process-wide logger exists and keeps a line of `level`: the level passes, or
    /// the logger collects a backtrace, which takes every line.
    static bool enabled(TLLogLevel level) noexcept;

    /// Whether this line will be written.
    bool enabled() const noexcept { return _buffer.has_value(); }

    template <typename V>
    TLLog& operator<<(const V& value)
    {
        if (_buffer) {
            *_buffer << value;
        }
        return *this;
    }

    TLLog& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        if (_buffer) {
            *_buffer << manipulator;
        }
        return *this;
    }

    /// The process-wide logger's name.
    static constexpr const char* LOGGER_NAME = "lumo";
    /// Default cut of a message, in bytes.
    static constexpr size_t DEFAULT_MAX_LENGTH = 2048;

protected:
    TLLogLevel _level;
    std::string _prefix;
    std::string _objectId;
    std::optional<std::ostringstream> _buffer;
    bool _showObjectId;
    size_t _maxLength;
};

/// Turns `line << ...` into a void expression for `TL_LOG_IF_ENABLED`.
struct TLLogVoidify
{
    void operator&(const TLLog&) const noexcept {}
};

/// `TL_LOG_IF_ENABLED(level, line) << a << b;` builds and writes `line << a << b` only when a line
/// of `level` is kept; otherwise neither the line nor any of its arguments is evaluated.
#define TL_LOG_IF_ENABLED(level, line) \
    !::lumo::TLLog::enabled(level) ? (void)0 : ::lumo::TLLogVoidify() & line

/// A line of a `TLLoggable` object, with its prefix and object id:
/// `TLLogLineHelper(this, TLLogLevel::debug) << "text";`
template <typename T>
class TLLogLineHelper : public TLLog
{
public:
    TLLogLineHelper(const T* object, TLLogLevel level)
        : TLLog(object->logPrefix(), object->logObjectId(), level, true, DEFAULT_MAX_LENGTH)
    {
    }
};

/// A line for code that is no `TLLoggable`: no object-id column, empty prefix until set:
/// `TLPlainLogLineHelper(TLLogLevel::info)("Prefix", 0) << "text";`
class TLPlainLogLineHelper : public TLLog
{
public:
    explicit TLPlainLogLineHelper(TLLogLevel level);

    /// Replaces the prefix when `prefix` is not empty and the maximum length when `maxLength` is
    /// not 0.
    TLPlainLogLineHelper& operator()(std::string&& prefix, size_t maxLength) noexcept;
};

}  // namespace lumo
