#pragma once

namespace lumo {

/// Marker base: a class deriving it cannot be copied.
class noncopyable
{
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

/// Marker base: a class deriving it can be neither copied nor moved.
class nonmovable : public noncopyable
{
protected:
    nonmovable() = default;
    ~nonmovable() = default;

public:
    nonmovable(nonmovable&&) = delete;
    nonmovable& operator=(nonmovable&&) = delete;
};

}  // namespace lumo
