/*
 * Builds log lines that collect text while a TLLog object lives and write it in the destructor to
 * the spdlog logger named LOGGER_NAME. The thread, an optional object id and a prefix go before
 * the text. TLLoggable gives each object a prefix and an id from the process-wide
 * TLObjectIdGenerator. TLPlainLogLineHelper is a TLLog with no object whose prefix and length
 * limit can be set after construction.
 */
#include "Common/Log.h"

#include <pthread.h>

#include <iomanip>

#include <spdlog/spdlog.h>

namespace lumo {

std::string TLObjectIdGenerator::next()
{
    // fetch_add returns the value before the increment, so adding one makes the first id "1";
    // concurrent callers each get a distinct id.
    return std::to_string(_counter.fetch_add(1) + 1);
}

TLLoggable::TLLoggable(std::string prefix)
    : _logPrefix(std::move(prefix)), _logObjectId(TLObjectIdGenerator::instance().next())
{
}

const std::string& TLLoggable::logPrefix() const
{
    return _logPrefix;
}

const std::string& TLLoggable::logObjectId() const
{
    return _logObjectId;
}

TLLog::TLLog(const std::string& prefix, const std::string& objectId, TLLogLevel level, bool showObjectId,
             size_t maxLength)
    : _level(level), _showObjectId(showObjectId), _maxLength(maxLength)
{
    // A disabled line never gets a buffer, so streaming into it and the destructor's early return
    // cost almost nothing.
    if (!enabled(level)) {
        return;
    }
    _prefix = prefix;
    _objectId = objectId;
    _buffer.emplace();
}

bool TLLog::enabled(TLLogLevel level) noexcept
{
    try {
        static const std::string name = LOGGER_NAME;
        const auto logger = spdlog::get(name);
        // A level below the logger's threshold still counts as enabled while the logger keeps a
        // backtrace, because such lines feed the backtrace.
        return logger &&
               (logger->should_log(static_cast<spdlog::level::level_enum>(level)) || logger->should_backtrace());
    } catch (...) {
        return false;
    }
}

TLLog::~TLLog()
{
    if (!_buffer) {
        return;
    }
    try {
        auto logger = spdlog::get(LOGGER_NAME);
        if (!logger) {
            return;
        }
        std::ostringstream line;
        line << std::setw(18) << std::right << reinterpret_cast<const void*>(pthread_self()) << " | ";
        if (_showObjectId) {
            line << std::setw(6) << std::right << _objectId << " | ";
        }
        line << _prefix << " | ";
        const std::string message = _buffer->str();
        // Only the message is cut, not the thread, id and prefix before it: with a limit of 5,
        // "abcdefgh" is written as "abcde...".
        if (message.size() > _maxLength) {
            line.write(message.data(), static_cast<std::streamsize>(_maxLength));
            line << "...";
        } else {
            line << message;
        }
        logger->log(static_cast<spdlog::level::level_enum>(_level), "{}", line.str());
    } catch (...) {
        // A log line must never take its caller down.
    }
}

TLPlainLogLineHelper::TLPlainLogLineHelper(TLLogLevel level)
    : TLLog(std::string(), std::string(), level, false, DEFAULT_MAX_LENGTH)
{
}

TLPlainLogLineHelper& TLPlainLogLineHelper::operator()(std::string&& prefix, size_t maxLength) noexcept
{
    if (!enabled()) {
        return *this;
    }
    if (!prefix.empty()) {
        _prefix = std::move(prefix);
    }
    // Zero keeps the limit given at construction, just as an empty prefix keeps the current one,
    // so a caller can change one without the other.
    if (maxLength != 0) {
        _maxLength = maxLength;
    }
    return *this;
}

}  // namespace lumo
