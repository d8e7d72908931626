// Where the bytes of a response go. Request handling writes here and never
// sees the socket: the connection decides how the bytes reach the client
// (plain TCP or a TLS stream, at once or when the socket has room).
#pragma once
#include <cstddef>

class ResponseSink {
public:
    // Takes all of `data` for sending. False once the client can no longer be
    // reached (the connection is gone or a write timed out): the handler then
    // stops producing.
    virtual bool write(const char* data, size_t size) = 0;

    // A hint: about this many more bytes are coming, so that what holds them
    // can be sized once instead of growing write by write.
    virtual void reserve(size_t) {}

protected:
    ~ResponseSink() = default;
};
