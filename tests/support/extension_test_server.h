// A fake web server for Quillpost: builds the EXTENSION_CONTROL_BLOCK of a
// request, serves ReadClient, WriteClient and ServerSupportFunction, runs the
// child request and the completion routine after HSE_STATUS_PENDING, and
// records what the extension did as transcript lines (forms in
// tests/scenarios/README.md). Portable like the filter's test server.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/isapi.h"
#include "tests/support/filter_test_server.h"

// The extension as the server reaches it; start and stop as for the filter.
// set_last_error reaches the extension's "last error" (null: ReadClient
// failures carry no code the extension can read).
struct ExtensionModuleTable {
    BOOL(WINAPI* version)(HSE_VERSION_INFO* info);
    DWORD(WINAPI* proc)(EXTENSION_CONTROL_BLOCK* ecb);
    int (*start)(const char* folder);
    void (*stop)();
    void (*set_last_error)(uint32_t code);
};

struct ExtensionRequest {
    std::string method = "GET";
    std::string url = "/";           // path and query
    bool has_path_info = false;      // path_info given instead of the URL's path
    std::string path_info;
    bool has_path_translated = false;
    std::string path_translated;
    std::string content_type;
    std::vector<HeaderLine> headers;
    std::string body;
    int64_t total = -1;              // cbTotalBytes; -1: the body's length
    int64_t available = -1;          // cbAvailable; -1: all of the body
    std::vector<uint32_t> read_sizes;  // ReadClient pieces, the last repeating; empty: as asked
    bool read_fails = false;
    uint32_t read_fail_code = 0;
    int read_fail_after = 0;         // good reads before the failure
    bool read_empty = false;
    int read_empty_after = 0;
    bool exec_fails = false;
    bool io_completion_fails = false;
};

// What the child request asked for, as the server read it when the child ran.
struct ChildRequest {
    bool started = false;
    std::string url;     // the current URL when the extension gave none
    std::string method;  // the current method when the extension gave none
    DWORD flags = 0;
    bool has_entity = false;
    std::string entity;
};

struct ExtensionRequestResult {
    DWORD status = 0;
    ChildRequest child;
    std::string written;  // bytes of every WriteClient call
};

// Runs the child request (for "module both": through the filter).
using ChildRunner = std::function<void(const ChildRequest& child, EventLines& lines)>;

class ExtensionTestServer {
  public:
    explicit ExtensionTestServer(const ExtensionModuleTable& module) : module_(module) {}

    // GetExtensionVersion. Returns 1, or 0 with an error line.
    int load(EventLines& lines, bool show_version);

    void set_site_root(const std::string& root) { site_root_ = root; }
    void set_show_reads(bool show) { show_reads_ = show; }
    void set_log_poll(LogPoll poll) { log_poll_ = std::move(poll); }
    void set_child_runner(ChildRunner runner) { child_runner_ = std::move(runner); }
    void set_client(const std::string& address, int port) {
        client_address_ = address;
        client_port_ = port;
    }

    ExtensionRequestResult run_request(const ExtensionRequest& request, EventLines& lines);

    // Used by the callbacks.
    const ExtensionModuleTable& module() const { return module_; }
    bool show_reads() const { return show_reads_; }
    const std::string& client_address() const { return client_address_; }
    int client_port() const { return client_port_; }
    void poll_logs(EventLines& lines) const {
        if (log_poll_) log_poll_(lines);
    }

  private:
    ExtensionModuleTable module_;
    std::string site_root_ = "C:\\site";
    bool show_reads_ = false;
    LogPoll log_poll_;
    ChildRunner child_runner_;
    std::string client_address_ = "10.0.0.1";
    int client_port_ = 1025;
};

// Name of an extension status as the transcript shows it ("pending", ...).
std::string extension_status_name(DWORD status);
