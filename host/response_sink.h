// Where the bytes of a response go. Request handling writes here and never
// sees the socket: the connection decides how the bytes reach the client
// (plain TCP or a TLS stream, at once or when the socket has room).
#pragma once
#include <cstddef>
#include <memory>

// A stretch of an open file that goes to the client as it is, from the file
// to the socket without passing through our memory. `keep` holds the
// descriptor open until the stretch has gone out.
struct FileRange {
    std::shared_ptr<const void> keep;
    int fd = -1;
    unsigned long long offset = 0;
    unsigned long long length = 0;
};

class ResponseSink {
public:
    // Takes all of `data` for sending. False once the client can no longer be
    // reached (the connection is gone or a write timed out): the handler then
    // stops producing.
    virtual bool write(const char* data, size_t size) = 0;

    // Whether write_file may be used: only a connection that writes to the
    // socket itself (plain TCP) sends file data without copying it.
    virtual bool takes_files() const { return false; }

    // Takes `range` for sending after everything written before it. False as
    // for write, or when the sink does not take files.
    virtual bool write_file(FileRange) { return false; }

    // A hint: about this many more bytes are coming, so that what holds them
    // can be sized once instead of growing write by write.
    virtual void reserve(size_t) {}

protected:
    ~ResponseSink() = default;
};
