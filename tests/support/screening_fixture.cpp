#include "tests/support/screening_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "filter/filter_proc.h"
#include "filter/filter_state.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t INVALID_INDEX_ERROR = 1413;
constexpr uint32_t INSUFFICIENT_BUFFER_ERROR = 122;

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::atomic<int32_t> fake_now{0};
int32_t fake_tick_ms() { return fake_now.load(); }

}  // namespace

FilterFolder::FilterFolder(const std::string& system_ini,
                           const std::map<std::string, std::string>& files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "screening-XXXXXX").string();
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

std::string FilterFolder::log_bytes() const {
    std::ifstream in(path_ + "Bastiel.log", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> FilterFolder::log_messages() const {
    const std::string text = log_bytes();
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
                         const std::string& url) {
    pfc_.cbSize = sizeof pfc_;
    pfc_.ServerContext = this;
    pfc_.GetServerVariable = get_server_variable;
    pfc_.AllocMem = alloc_mem;
    headers_.GetHeader = get_header;
    headers_.SetHeader = set_header;
    headers_.AddHeader = add_header;
    header_values_["url"] = url;
    header_values_["method"] = method;
    variables_["REMOTE_ADDR"] = address;
    variables_["REMOTE_PORT"] = "4321";
    variables_["URL"] = url;
}

FakeRequest& FakeRequest::header(const std::string& name, const std::string& value) {
    header_values_[name] = value;
    return *this;
}

FakeRequest& FakeRequest::without(const std::string& name) {
    header_values_.erase(name);
    return *this;
}

FakeRequest& FakeRequest::variable(const std::string& name, const std::string& value) {
    variables_[name] = value;
    return *this;
}

DWORD FakeRequest::preproc() { return filter_proc(&pfc_, SF_NOTIFY_PREPROC_HEADERS, &headers_); }

DWORD FakeRequest::url_map(const std::string& physical_path) {
    physical_path_ = physical_path;
    std::vector<char> path(physical_path.begin(), physical_path.end());
    path.resize(260 > path.size() + 1 ? 260 : path.size() + 1, 0);
    HTTP_FILTER_URL_MAP map{};
    map.pszURL = header_values_["url"].c_str();
    map.pszPhysicalPath = path.data();
    map.cbPathBuff = static_cast<DWORD>(path.size());
    return filter_proc(&pfc_, SF_NOTIFY_URL_MAP, &map);
}

DWORD FakeRequest::end_of_request() { return filter_proc(&pfc_, SF_NOTIFY_END_OF_REQUEST, nullptr); }

RequestContext* FakeRequest::context() { return request_context_of(&pfc_); }

BOOL FakeRequest::answer(const std::map<std::string, std::string>& values, LPSTR name,
                         LPVOID buffer, LPDWORD size) {
    auto found = values.find(name);
    if (found == values.end()) {
        platform_set_last_error(INVALID_INDEX_ERROR);
        return FALSE;
    }
    const std::string& value = found->second;
    if (value.size() + 1 > *size) {
        *size = static_cast<DWORD>(value.size() + 1);
        platform_set_last_error(INSUFFICIENT_BUFFER_ERROR);
        return FALSE;
    }
    memcpy(buffer, value.c_str(), value.size() + 1);
    *size = static_cast<DWORD>(value.size() + 1);
    return TRUE;
}

BOOL WINAPI FakeRequest::get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                    LPDWORD size) {
    auto* self = static_cast<FakeRequest*>(pfc->ServerContext);
    return answer(self->header_values_, name, buffer, size);
}

BOOL WINAPI FakeRequest::set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    auto* self = static_cast<FakeRequest*>(pfc->ServerContext);
    if (std::string(name) == "url") self->rewrites_.push_back(value);
    return TRUE;
}

BOOL WINAPI FakeRequest::add_header(HTTP_FILTER_CONTEXT*, LPSTR, LPSTR) { return TRUE; }

BOOL WINAPI FakeRequest::get_server_variable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                             LPDWORD size) {
    auto* self = static_cast<FakeRequest*>(pfc->ServerContext);
    return answer(self->variables_, name, buffer, size);
}

VOID* WINAPI FakeRequest::alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
    auto* self = static_cast<FakeRequest*>(pfc->ServerContext);
    self->memory_.push_back(std::make_unique<char[]>(size));
    return self->memory_.back().get();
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
    fake_now = static_cast<int32_t>(static_cast<uint32_t>(fake_now.load()) +
                                    static_cast<uint32_t>(milliseconds));
}
