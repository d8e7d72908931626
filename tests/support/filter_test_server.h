// A fake web server for Quillgate: it owns client connections, hands the
// filter every notification of a request in the server's order, serves the
// filter's callbacks, and records what the filter did as transcript lines
// (the forms are listed in tests/scenarios/README.md).
//
// Plain portable C++ (standard library and the module interface only), so the
// same server drives the filter linked in, loaded as a shared object, or
// loaded as a DLL under Windows. Connections are independent: different
// connections may be driven from different threads at once.
//
// It is the one web-server side of the filter's tests: the unit tests' fixtures
// (screening_fixture.h, response_fixture.h) and filter_module_test drive its
// connections by hand. A callback a test needs is added here, not in a
// fixture of its own.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/isapi.h"

// The filter as the server reaches it. version and proc are required; start
// and stop are set for a filter linked in (start gets the module folder,
// ending in its separator) and null for a loaded one, whose load and unload
// start and stop it. set_last_error may be null.
struct FilterModuleTable {
    BOOL(WINAPI* version)(HTTP_FILTER_VERSION* version);
    DWORD(WINAPI* proc)(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type, LPVOID notification);
    int (*start)(const char* folder);
    void (*stop)();
    void (*set_last_error)(uint32_t code);
};

struct HeaderLine {
    std::string name;  // without the colon
    std::string value;
};

// Block size meaning "up to and including the blank line after the headers".
constexpr int BLOCK_HEAD = -1;

struct FilterRequest {
    std::string method = "GET";
    std::string url = "/";
    std::string version = "HTTP/1.1";
    std::vector<HeaderLine> headers;
    std::string physical_path;  // empty: site root + URL path
    int url_map_count = 1;
    int status = 200;
    std::string reason;  // empty: the usual phrase of the status
    std::vector<HeaderLine> response_headers;
    std::string body;
    std::vector<int> block_sizes;  // empty: the whole response in one block
    uint32_t buffer_slack = 0;     // cbInBuffer - cbInData of every block
    int alloc_fail_from = 0;       // AllocMem calls from this one on fail; 0 never
    bool hold = false;             // stop before END_OF_REQUEST
};

struct FilterRequestResult {
    bool served = false;  // the response went out
    bool ended = false;   // a notification ended the request
    std::string url;      // the URL after the PREPROC_HEADERS rewrites
    std::string sent;     // every byte sent in raw blocks
};

using EventLines = std::vector<std::string>;
// Appends transcript lines for whatever the module folder's logs gained.
using LogPoll = std::function<void(EventLines& lines)>;

// What the callbacks of both test servers set with SetLastError.
constexpr DWORD ERROR_CODE_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_CODE_INVALID_INDEX = 1413;

// Begins a server callback of either test server: the logs are read first,
// so that log lines written before the callback stand before its own line.
// A call made without a transcript writes to lines that are thrown away.
template <class Server>
EventLines& begin_callback_lines(const Server& server, EventLines* effects) {
    static thread_local EventLines discarded;
    if (!effects) {
        discarded.clear();
        return discarded;
    }
    server.poll_logs(*effects);
    return *effects;
}

// SetLastError as the module under test sees it, when it exports one.
template <class Server>
void set_module_last_error(const Server& server, DWORD code) {
    if (server.module().set_last_error) server.module().set_last_error(code);
}

// Writes a value as GetHeader and GetServerVariable do: at most *size bytes
// with the NUL; FALSE with *size set to the size needed when it does not fit.
template <class Server>
BOOL write_callback_value(const Server& server, const std::string& value, LPVOID buffer, LPDWORD size) {
    if (!size) return FALSE;
    DWORD needed = static_cast<DWORD>(value.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        set_module_last_error(server, ERROR_CODE_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return TRUE;
}

class FilterTestServer;

struct MemoryBlock {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size;
};

// One client connection and the request in progress on it, as the server's
// callbacks see them. Unit tests that drive a request by hand read and set
// these fields directly.
struct FilterConnection {
    FilterTestServer* server = nullptr;
    HTTP_FILTER_CONTEXT context{};
    std::string address;
    int port = 0;
    bool secure = false;
    bool open = true;
    std::vector<MemoryBlock> memory;  // AllocMem, released with the connection

    // The request in progress (or held).
    FilterRequest request;
    bool in_request = false;
    bool held = false;
    bool ended = false;
    bool close_after = false;
    std::string url;      // as the filter sees it: GetHeader "url", the URL variable
    std::string method;
    std::string version;
    std::vector<HeaderLine> headers;
    std::vector<HeaderLine> response_headers;
    std::vector<std::string> url_rewrites;  // values given to SetHeader "url", in order
    int alloc_count = 0;                    // AllocMem calls of the request
    EventLines* effects = nullptr;  // where the callbacks of the current call record
};

class FilterTestServer {
  public:
    explicit FilterTestServer(const FilterModuleTable& module);
    ~FilterTestServer();  // connections still open are dropped without notifications
    FilterTestServer(const FilterTestServer&) = delete;
    FilterTestServer& operator=(const FilterTestServer&) = delete;

    // GetFilterVersion, once. Returns 1, or 0 (with an error line) when the
    // filter refuses to load.
    int load(EventLines& lines, bool show_version);

    void set_site_root(const std::string& root) { site_root_ = root; }
    void set_show_alloc(bool show) { show_alloc_ = show; }
    void set_log_poll(LogPoll poll) { log_poll_ = std::move(poll); }

    FilterConnection* open_connection(const std::string& address, int port, bool secure);
    // 1 while the connection has not been closed (by close_connection or by
    // a notification that ended its request).
    int is_open(const FilterConnection* connection) const;
    int has_held_request(const FilterConnection* connection) const;

    // Plays one request on the connection, which must be open and hold no
    // request.
    FilterRequestResult run_request(FilterConnection* connection, const FilterRequest& request,
                                    EventLines& lines);
    // END_OF_REQUEST for the request held on the connection.
    void finish_request(FilterConnection* connection, EventLines& lines);

    // Driving a request by hand, one notification at a time (unit tests):
    // begin_request sets the connection's request fields as run_request does;
    // the calls below hand the filter the records run_request hands it and
    // return its status, with the transcript lines in `lines`.
    void begin_request(FilterConnection* connection, const FilterRequest& request);
    DWORD preproc(FilterConnection* connection, EventLines& lines);
    // URL_MAP with `physical_path` in a buffer of 260 bytes, or of its length
    // and NUL when longer.
    DWORD url_map(FilterConnection* connection, const std::string& physical_path, EventLines& lines);
    DWORD end_of_request(FilterConnection* connection, EventLines& lines);
    // The SEND_RESPONSE record with the server's response callbacks, for a
    // handler called directly.
    static HTTP_FILTER_SEND_RESPONSE response_record(DWORD http_status);
    // END_OF_NET_SESSION, then the connection's memory is released.
    void close_connection(FilterConnection* connection, EventLines& lines);

    // Used by the callbacks.
    const FilterModuleTable& module() const { return module_; }
    DWORD flags() const { return flags_; }
    const std::string& site_root() const { return site_root_; }
    bool show_alloc() const { return show_alloc_; }
    void poll_logs(EventLines& lines) const {
        if (log_poll_) log_poll_(lines);
    }

  private:
    DWORD notify(FilterConnection* connection, DWORD type, void* data, const std::string& head,
                 EventLines& lines, bool* delivered);
    void end_request(FilterConnection* connection, EventLines& lines);
    DWORD deliver_url_map(FilterConnection* connection, const std::string& path, size_t size,
                          EventLines& lines);

    FilterModuleTable module_;
    DWORD flags_ = 0;
    std::string site_root_ = "C:\\site";
    bool show_alloc_ = false;
    LogPoll log_poll_;
    std::mutex connections_lock_;  // connections may be opened from several threads
    std::vector<FilterConnection*> connections_;
};

// Name of a filter status code as the transcript shows it ("next", ...).
std::string filter_status_name(DWORD status);

// The usual reason phrase of an HTTP status ("OK" for 200).
std::string http_reason_phrase(int status);

// Transcript line of raw bytes: escaped, never ending in white space.
std::string transcript_line(const std::string& raw);
