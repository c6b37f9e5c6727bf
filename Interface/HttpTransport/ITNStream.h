#pragma once

namespace lumo {

/// A readable byte source (a request body, read through once by the transport).
class ITNIStream
{
public:
    virtual ~ITNIStream() = default;

    /// The total size; it does not shrink as bytes are read.
    virtual long size() const = 0;
    /// Copies up to `count` bytes into `buffer`, returning how many were copied.
    virtual long read(char* buffer, long count) = 0;
    /// True while bytes remain.
    virtual explicit operator bool() const = 0;
};

/// A writable byte sink (a response body, written by the transport).
class ITNOStream
{
public:
    virtual ~ITNOStream() = default;

    /// Appends `count` bytes from `data`, returning how many were taken.
    virtual long write(const char* data, long count) = 0;
    virtual explicit operator bool() const = 0;
};

}  // namespace lumo
