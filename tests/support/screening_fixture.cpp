/*
 * Test fixtures that put the filter on a private temporary folder and drive single requests
 * through the linked filter module. FilterFolder writes system.ini and the data files before
 * filter_start, and stops the filter before deleting the folder. FakeRequest holds its request
 * until the first notification needs a connection. At that point the connection opens and begins
 * the request with whatever the request holds. FakeTicks feeds the platform a tick count kept in a
 * file-level atomic.
 */
#include "tests/support/screening_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "filter/filter_proc.h"
#include "filter/filter_state.h"
#include "platform/platform.h"
#include "tests/support/linked_modules.h"
#include "tests/support/test_files.h"

namespace {

// This lives at file level because the clock hook is a plain function pointer and cannot reach a
// FakeTicks object.
std::atomic<int32_t> fake_now{0};
int32_t fake_tick_ms() { return fake_now.load(); }

}  // namespace

FilterFolder::FilterFolder(const std::string& system_ini,
                           const std::map<std::string, std::string>& files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "screening-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) std::abort();
    path_ = std::string(name.data()) + "/";
    write_file(path_ + "system.ini", system_ini);
    for (const auto& [file, bytes] : files) write_file(path_ + file, bytes);
    filter_start(path_.c_str());
}

FilterFolder::~FilterFolder() {
    filter_stop();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string FilterFolder::log_bytes() const { return read_file(path_ + "Bastiel.log"); }

std::vector<std::string> FilterFolder::log_messages() const {
    const std::string text = log_bytes();
    // Lines end in "\r\r\n", so a bare "\r\n" does not split them. E.g. "Bast:x\tmsg" yields
    // "msg", and lines without the prefix or a tab are skipped.
    const std::string line_end = "\r\r\n";
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(line_end, start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + line_end.size();
        if (line.rfind("Bast:", 0) != 0) continue;
        size_t tab = line.find('\t');
        if (tab != std::string::npos) messages.push_back(line.substr(tab + 1));
    }
    return messages;
}

FakeRequest::FakeRequest(const std::string& address, const std::string& method,
                         const std::string& url)
    : server_(linked_scenario_modules().filter), address_(address) {
    EventLines ignored;
    server_.load(ignored, false);
    request_.method = method;
    request_.url = url;
}

FakeRequest& FakeRequest::header(const std::string& name, const std::string& value) {
    std::string bare = name;
    // "Via:" is stored as "Via".
    if (!bare.empty() && bare.back() == ':') bare.pop_back();
    request_.headers.push_back({bare, value});
    return *this;
}

FakeRequest& FakeRequest::port(int port) {
    port_ = port;
    return *this;
}

FilterConnection* FakeRequest::connection() {
    // The connection is opened only once, so header or port calls after the first notification no
    // longer reach the server.
    if (!connection_) {
        connection_ = server_.open_connection(address_, port_, false);
        server_.begin_request(connection_, request_);
    }
    return connection_;
}

DWORD FakeRequest::preproc() {
    EventLines lines;
    return server_.preproc(connection(), lines);
}

DWORD FakeRequest::url_map(const std::string& physical_path) {
    EventLines lines;
    return server_.url_map(connection(), physical_path, lines);
}

DWORD FakeRequest::end_of_request() {
    EventLines lines;
    return server_.end_of_request(connection(), lines);
}

RequestContext* FakeRequest::context() { return request_context_of(&connection()->context); }

const std::vector<std::string>& FakeRequest::rewrites() const {
    static const std::vector<std::string> none;
    // Before any notification there is no connection, and a shared empty list is returned.
    return connection_ ? connection_->url_rewrites : none;
}

FakeTicks::FakeTicks(int32_t start) {
    fake_now = start;
    PlatformClockHooks hooks{};
    hooks.tick_ms = fake_tick_ms;
    platform_set_clock_hooks(&hooks);
}

FakeTicks::~FakeTicks() { platform_set_clock_hooks(nullptr); }

void FakeTicks::set(int32_t now) { fake_now = now; }

void FakeTicks::advance(int32_t milliseconds) {
    // The sum is taken in unsigned 32-bit arithmetic, so advancing past 2147483647 wraps instead
    // of overflowing a signed int.
    fake_now = static_cast<int32_t>(static_cast<uint32_t>(fake_now.load()) +
                                    static_cast<uint32_t>(milliseconds));
}
