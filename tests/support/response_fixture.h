// One response driven through the filter's SEND_RESPONSE and SEND_RAW_DATA
// handlers linked in, on a connection of the test server: its callbacks
// serve the URL variable, the response headers and AllocMem. The request's
// record is the fixture's own `context`, so a test sets what earlier stages
// would have left there. Every chunk handed to the filter lives in a heap
// block of exactly its size, so a read past its end is caught by the
// address sanitizer.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "filter/request_context.h"
#include "platform/isapi.h"
#include "tests/support/filter_test_server.h"

class FakeResponseHost {
  public:
    FakeResponseHost();
    FakeResponseHost(const FakeResponseHost&) = delete;
    FakeResponseHost& operator=(const FakeResponseHost&) = delete;

  private:
    FilterTestServer server_;
    FilterConnection* connection_;
    EventLines effects_;  // what the callbacks recorded
    std::vector<std::unique_ptr<char[]>> chunks_;

  public:
    HTTP_FILTER_CONTEXT& pfc;           // the connection's; pFilterContext is &context
    HTTP_FILTER_SEND_RESPONSE response;  // the server's response callbacks; status 200
    RequestContext context{};

    void set_url(const std::string& url);  // the URL variable
    // A response header by name, with or without its colon.
    void set_header(const std::string& name, const std::string& value);
    std::string header(const std::string& name) const;  // empty when absent
    // The AddHeader calls, as transcript lines ("add-header Set-Cookie: ...").
    std::vector<std::string> added() const;
    void set_alloc_fails(bool fails);  // AllocMem fails from now on
    int alloc_calls() const;

    DWORD send_response();
    // Hands `bytes` to the raw-data handler as one chunk and returns what leaves.
    std::string send_raw(const std::string& bytes, HTTP_FILTER_RAW_DATA* seen = nullptr);
    // Sends `bytes` in chunks of `size` bytes and returns what leaves, joined.
    std::string send_in_chunks(const std::string& bytes, size_t size);
};
