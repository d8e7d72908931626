// Test support for the request screening: a filter started on a folder of
// its own (system.ini and data files written by the test), and requests
// driven through filter_proc on the test server's connections.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filter/request_context.h"
#include "platform/isapi.h"
#include "tests/support/filter_test_server.h"

// Starts the filter on a fresh temporary folder holding `system_ini` and
// `files` (name -> bytes), and stops it again on destruction. One at a time.
class FilterFolder {
  public:
    explicit FilterFolder(const std::string& system_ini,
                          const std::map<std::string, std::string>& files = {});
    ~FilterFolder();
    FilterFolder(const FilterFolder&) = delete;
    FilterFolder& operator=(const FilterFolder&) = delete;

    const std::string& path() const { return path_; }
    // Bytes of Bastiel.log as they are on disk.
    std::string log_bytes() const;
    // The message of every "Bast:" line, without date and line end.
    std::vector<std::string> log_messages() const;

  private:
    std::string path_;
};

// One request on its own connection of the test server (filter linked in),
// driven notification by notification. Header names are the ones the filter
// passes to GetHeader ("Via:"); the server's callbacks answer them.
class FakeRequest {
  public:
    FakeRequest(const std::string& address, const std::string& method, const std::string& url);
    FakeRequest(const FakeRequest&) = delete;
    FakeRequest& operator=(const FakeRequest&) = delete;

    FakeRequest& header(const std::string& name, const std::string& value);
    FakeRequest& port(int port);  // REMOTE_PORT; before the first notification

    DWORD preproc();  // SF_NOTIFY_PREPROC_HEADERS
    DWORD url_map(const std::string& physical_path);
    DWORD end_of_request();

    RequestContext* context();
    // Values given to SetHeader("url", ...), in order.
    const std::vector<std::string>& rewrites() const;

  private:
    FilterConnection* connection();

    FilterTestServer server_;
    std::string address_;
    int port_ = 4321;
    FilterRequest request_;
    FilterConnection* connection_ = nullptr;
};

// Replaces the millisecond clock with one the test sets; restores the real
// clock on destruction.
class FakeTicks {
  public:
    explicit FakeTicks(int32_t start);
    ~FakeTicks();
    void set(int32_t now);
    void advance(int32_t milliseconds);
};

// The GBK log messages, as the filter writes them.
namespace screening_messages {
// "Requests through a proxy server are not allowed, request ended!"
inline const char* const PROXY =
    "\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xc7\xeb\xc7\xf3\xb2\xbb\xb1\xbb"
    "\xd4\xca\xd0\xed,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=";
// "Request method ... not allowed, request ended!" (before and after the method)
inline const char* const METHOD_BEFORE = "\xc7\xeb\xc7\xf3\xb7\xbd\xb7\xa8";
inline const char* const METHOD_AFTER =
    "\xb2\xbb\xb1\xbb\xd4\xca\xd0\xed,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=";
// "POST data too large, request ended!"
inline const char* const POST_SIZE =
    "post\xca\xfd\xbe\xdd\xb9\xfd\xb4\xf3,\xd6\xd5\xd6\xb9\xc7\xeb\xc7\xf3! ip=";
// "SQL injection attack!"
inline const char* const INJECTION = "sql\xd7\xa2\xc8\xeb\xb9\xa5\xbb\xf7! ip=";
// "Hotlink detected."
inline const char* const HOTLINK_REWRITTEN = "\xb7\xa2\xc9\xfa\xb5\xc1\xc1\xb4.Referer=";
// "Hotlink, access refused."
inline const char* const HOTLINK_REFUSED = "\xb5\xc1\xc1\xb4,\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca.Referer=";
// "Access to the resource forbidden."
inline const char* const SUFFIX_REFUSED =
    "\xbd\xfb\xd6\xb9\xd7\xca\xd4\xb4\xb7\xc3\xce\xca.UrlMap-Referer=";
}  // namespace screening_messages
