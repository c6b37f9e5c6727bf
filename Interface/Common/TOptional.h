#pragma once

#include <cassert>
#include <new>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace lumo {

/// An optional value whose `value()` throws std::runtime_error "bad optional access" when empty.
/// `operator*` on an empty optional is a programming error (assertion). A moved-from optional is
/// empty. Written to a stream (and so to a log line) as its value, or "[nullopt]" when empty.
template <typename T>
class optional
{
public:
    optional() noexcept {}
    optional(const T& value) { emplace(value); }
    optional(T&& value) { emplace(std::move(value)); }

    optional(const optional& other)
    {
        if (other._ok) {
            emplace(other._value);
        }
    }

    optional(optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
        if (other._ok) {
            emplace(std::move(other._value));
            other.reset();
        }
    }

    ~optional() { reset(); }

    optional& operator=(const T& value)
    {
        T copy(value);  // `value` may be our own
        reset();
        emplace(std::move(copy));
        return *this;
    }

    optional& operator=(T&& value)
    {
        reset();
        emplace(std::move(value));
        return *this;
    }

    optional& operator=(const optional& other)
    {
        if (this != &other) {
            reset();
            if (other._ok) {
                emplace(other._value);
            }
        }
        return *this;
    }

    optional& operator=(optional&& other)
    {
        if (this != &other) {
            reset();
            if (other._ok) {
                emplace(std::move(other._value));
                other.reset();
            }
        }
        return *this;
    }

    bool has_value() const noexcept { return _ok; }
    explicit operator bool() const noexcept { return _ok; }

    T& value()
    {
        if (!_ok) {
            throw std::runtime_error("bad optional access");
        }
        return _value;
    }

    const T& value() const
    {
        if (!_ok) {
            throw std::runtime_error("bad optional access");
        }
        return _value;
    }

    T& operator*()
    {
        assert(_ok);
        return _value;
    }

    const T& operator*() const
    {
        assert(_ok);
        return _value;
    }

    T* operator->()
    {
        assert(_ok);
        return &_value;
    }

    const T* operator->() const
    {
        assert(_ok);
        return &_value;
    }

    template <typename U>
    T value_or(U&& fallback) const
    {
        return _ok ? _value : static_cast<T>(std::forward<U>(fallback));
    }

    void reset() noexcept
    {
        if (_ok) {
            _value.~T();
            _ok = false;
        }
    }

private:
    template <typename... Args>
    void emplace(Args&&... args)
    {
        new (&_value) T(std::forward<Args>(args)...);
        _ok = true;
    }

    bool _ok = false;
    union {
        T _value;
    };
};

template <typename T>
bool operator==(const optional<T>& a, const optional<T>& b)
{
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
}

template <typename T>
bool operator!=(const optional<T>& a, const optional<T>& b)
{
    return !(a == b);
}

template <typename T>
std::ostream& operator<<(std::ostream& out, const optional<T>& value)
{
    if (value.has_value()) {
        return out << *value;
    }
    return out << "[nullopt]";
}

}  // namespace lumo
