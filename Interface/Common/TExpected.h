#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "Common/Check.h"

namespace lumo {

/// A value or an error; the error type of every expected in the library is std::exception_ptr.
///
/// Reading `value()` of a failed one or `error()` of an ok one is a programming error
/// (LUMO_CHECK stops the process); `operator*` returns the value or rethrows the stored exception.
template <typename T, typename E = std::exception_ptr>
class expected
{
    static_assert(!std::is_same_v<T, E>, "value and error types must differ");

public:
    expected(const T& value) : _ok(true) { new (&_value) T(value); }
    expected(T&& value) : _ok(true) { new (&_value) T(std::move(value)); }
    expected(const E& error) : _ok(false) { new (&_error) E(error); }
    expected(E&& error) : _ok(false) { new (&_error) E(std::move(error)); }

    expected(const expected& other) : _ok(other._ok)
    {
        if (_ok) {
            new (&_value) T(other._value);
        } else {
            new (&_error) E(other._error);
        }
    }

    expected(expected&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : _ok(other._ok)
    {
        if (_ok) {
            new (&_value) T(std::move(other._value));
        } else {
            new (&_error) E(std::move(other._error));
        }
    }

    expected& operator=(const expected& other)
    {
        if (this != &other) {
            destroy();
            new (this) expected(other);
        }
        return *this;
    }

    expected& operator=(expected&& other)
    {
        if (this != &other) {
            destroy();
            new (this) expected(std::move(other));
        }
        return *this;
    }

    ~expected() { destroy(); }

    bool has_value() const noexcept { return _ok; }
    explicit operator bool() const noexcept { return _ok; }

    T& value()
    {
        LUMO_CHECK(_ok);
        return _value;
    }

    const T& value() const
    {
        LUMO_CHECK(_ok);
        return _value;
    }

    E& error()
    {
        LUMO_CHECK(!_ok);
        return _error;
    }

    const E& error() const
    {
        LUMO_CHECK(!_ok);
        return _error;
    }

    /// The value, or the stored exception rethrown.
    T& operator*()
    {
        if (!_ok) {
            std::rethrow_exception(_error);
        }
        return _value;
    }

    const T& operator*() const
    {
        if (!_ok) {
            std::rethrow_exception(_error);
        }
        return _value;
    }

private:
    void destroy() noexcept
    {
        if (_ok) {
            _value.~T();
        } else {
            _error.~E();
        }
    }

    bool _ok;
    union {
        T _value;
        E _error;
    };
};

/// The void form: only the flag and, when failed, the error.
template <typename E>
class expected<void, E>
{
public:
    expected() : _ok(true) {}
    expected(E error) : _ok(false), _error(std::move(error)) {}

    bool has_value() const noexcept { return _ok; }
    explicit operator bool() const noexcept { return _ok; }

    E& error()
    {
        LUMO_CHECK(!_ok);
        return _error;
    }

    const E& error() const
    {
        LUMO_CHECK(!_ok);
        return _error;
    }

    /// Rethrows the stored exception when failed.
    void operator*() const
    {
        if (!_ok) {
            std::rethrow_exception(_error);
        }
    }

private:
    bool _ok;
    E _error;
};

}  // namespace lumo
