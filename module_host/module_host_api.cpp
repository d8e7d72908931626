// The C face of module_host: thin wrappers that copy strings in and out and
// keep every exception (only bad_alloc can arise) on this side.
#include "module_host_api.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "extension_block.h"
#include "filter_session.h"
#include "module_loader.h"
#include "request_state.h"

// The C header's notification and status values must equal the ISAPI ones, because
// quill_modules_wants and quill_call_extension pass them through without conversion.
static_assert(QUILL_NOTIFY_PREPROC_HEADERS == SF_NOTIFY_PREPROC_HEADERS);
static_assert(QUILL_NOTIFY_URL_MAP == SF_NOTIFY_URL_MAP);
static_assert(QUILL_NOTIFY_SEND_RESPONSE == SF_NOTIFY_SEND_RESPONSE);
static_assert(QUILL_NOTIFY_SEND_RAW_DATA == SF_NOTIFY_SEND_RAW_DATA);
static_assert(QUILL_NOTIFY_END_OF_REQUEST == SF_NOTIFY_END_OF_REQUEST);
static_assert(QUILL_HSE_STATUS_SUCCESS == HSE_STATUS_SUCCESS && QUILL_HSE_STATUS_PENDING == HSE_STATUS_PENDING &&
              QUILL_HSE_STATUS_ERROR == HSE_STATUS_ERROR);

struct QuillModules {
    LoadedModules loaded;
    std::vector<std::string> pause_suffixes;  // lower case, with their dot; empty when control is off
    bool html_stages = false;
};

// Holds one request's state. session.request and session.connection point into this same object,
// so a QuillRequest must stay where quill_request_new allocated it until quill_request_free. The
// child_ fields hold what the extension last asked HSE_REQ_EXEC_URL to run.
struct QuillRequest {
    ConnectionInfo connection;
    RequestState request;
    HeaderList response;
    FilterSession session;
    std::string child_method, child_target, child_body;
};

namespace {

// Finishing and error statuses become QUILL_FINISHED. Every other status becomes QUILL_NEXT,
// including SF_STATUS_REQ_NEXT_NOTIFICATION for a filter that did not ask.
int notified(DWORD status) { return ends_request(status) ? QUILL_FINISHED : QUILL_NEXT; }

// Returns the string's own buffer, which stays valid until that string changes. len may be null.
const char* text_of(const std::string& text, size_t* len) {
    if (len) *len = text.size();
    return text.c_str();
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of a `$key="value"` line, or nothing. The reading is generous:
// any line that switches a stage on counts, so that a response the filter
// may pause or change is never taken for one it leaves alone.
bool line_value(const std::string& line, std::string_view key, std::string& value) {
    // The key must open the line and be followed at once by an equals sign and a quote; the value
    // runs to the next quote. `$allow_ad="1"` gives "1", while `$allow_ad = "1"` or a line with no
    // closing quote gives nothing.
    if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + 2) return false;
    if (line[key.size()] != '=' || line[key.size() + 1] != '"') return false;
    size_t end = line.find('"', key.size() + 2);
    if (end == std::string::npos) return false;
    value = line.substr(key.size() + 2, end - key.size() - 2);
    return true;
}

// Read with atoi: "1" or "2" switch the stage on, while "0", "" or text without leading digits do
// not.
bool switched_on(const std::string& value) { return !value.empty() && std::atoi(value.c_str()) != 0; }

void read_response_stages(const std::string& dir, QuillModules& modules) {
    // A missing file reads as no lines, which leaves html_stages false and pause_suffixes empty.
    std::ifstream file(dir + "/system.ini");
    std::string line, value;
    bool control = false;
    std::vector<std::string> suffixes;
    while (std::getline(file, line)) {
        // Dropping the carriage return lets a CRLF file's lines end at their closing quote, just
        // as an LF file's do.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line_value(line, "$allow_download_control", value) && switched_on(value)) control = true;
        if ((line_value(line, "$allow_ad", value) || line_value(line, "$allow_filt", value)) &&
            switched_on(value))
            modules.html_stages = true;
        // Every $download_suffix_name line adds to one list. The value is split on commas and
        // lowered, and empty entries are dropped: ".ZIP,.Exe," gives ".zip" and ".exe".
        if (line_value(line, "$download_suffix_name", value)) {
            for (size_t start = 0; start <= value.size();) {
                size_t comma = value.find(',', start);
                if (comma == std::string::npos) comma = value.size();
                std::string entry = lower(std::string_view(value).substr(start, comma - start));
                if (!entry.empty()) suffixes.push_back(entry);
                start = comma + 1;
            }
        }
    }
    // The suffixes count only if some line switches download control on. Otherwise pause_suffixes
    // stays empty and quill_modules_may_pause answers 0.
    if (control) modules.pause_suffixes = std::move(suffixes);
}

// Answers call_extension for the C API. Writes go to the caller's callback, and a child request is
// only recorded, for the caller to run.
class CallbackServer final : public ExtensionServer {
public:
    CallbackServer(QuillRequest& request, int (*write)(void*, const char*, size_t), void* context)
        : request_(request), write_(write), context_(context) {}
    const ConnectionInfo& connection() const override { return request_.connection; }
    RequestState& request() override { return request_.request; }
    bool write_client(const char* data, size_t size) override {
        // A null callback, or one that returns nonzero, counts as a write that did not reach the
        // client.
        return write_ && write_(context_, data, size) == 0;
    }
    // The server runs the child once HttpExtensionProc has returned; what it
    // is to run is kept here (the extension frees its own copy then).
    bool exec_child(std::string method, std::string target, std::string body) override {
        request_.child_method = std::move(method);
        request_.child_target = std::move(target);
        request_.child_body = std::move(body);
        return true;
    }
    bool keep_alive() const override { return false; }

private:
    QuillRequest& request_;
    int (*write_)(void*, const char*, size_t);
    void* context_;
};

}  // namespace

extern "C" {

QuillModules* quill_modules_load(const char* dir, int with_extension, char* error, size_t error_size) {
    // The error text is emptied first, so a successful load leaves an empty string.
    if (error && error_size) error[0] = 0;
    if (!dir) return nullptr;
    try {
        auto* modules = new QuillModules;
        std::string why;
        // Only the first refusal is kept: it names the file.
        ModuleReport report = [&](const std::string& line) {
            // A report line containing " loaded" is taken as success and is never kept.
            if (why.empty() && line.find(" loaded") == std::string::npos) why = line;
        };
        bool loaded = with_extension ? load_modules(dir, modules->loaded, true, report)
                                     : load_modules(dir, modules->loaded, false, report);
        // When the extension loaded although it was not asked for, a copy with the filter's handle
        // and entry points nulled goes to unload_modules. The extension's fields are then cleared
        // in modules->loaded, leaving the filter in place.
        if (loaded && !with_extension && modules->loaded.extension_handle) {
            // Not wanted: unload it again, the filter alone stays.
            LoadedModules filter_only = modules->loaded;
            filter_only.filter_handle = nullptr;
            filter_only.filter_proc = nullptr;
            filter_only.terminate_filter = nullptr;
            unload_modules(filter_only);
            modules->loaded.extension_handle = nullptr;
            modules->loaded.extension_proc = nullptr;
            modules->loaded.terminate_extension = nullptr;
        }
        if (!loaded) {
            if (error && error_size) std::snprintf(error, error_size, "%s", why.c_str());
            delete modules;
            return nullptr;
        }
        read_response_stages(dir, *modules);
        return modules;
    } catch (const std::bad_alloc&) {
        if (error && error_size) std::snprintf(error, error_size, "out of memory");
        return nullptr;
    }
}

void quill_modules_unload(QuillModules* modules) {
    if (!modules) return;
    unload_modules(modules->loaded);
    delete modules;
}

int quill_modules_wants(const QuillModules* modules, unsigned notification) {
    return modules && modules->loaded.wants(notification) ? 1 : 0;
}

int quill_modules_have_extension(const QuillModules* modules) {
    return modules && modules->loaded.has_extension() ? 1 : 0;
}

int quill_modules_may_pause(const QuillModules* modules, const char* path, size_t path_len) {
    // An empty suffix list, which is the state when download control is off, means no path may
    // pause.
    if (!modules || !path || modules->pause_suffixes.empty()) return 0;
    try {
        // The suffix is compared case-insensitively at the end of the path, so "/get/A.ZIP"
        // matches ".zip".
        std::string file = lower(std::string_view(path, path_len));
        for (const std::string& suffix : modules->pause_suffixes)
            if (file.size() >= suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
                return 1;
        return 0;
    } catch (const std::bad_alloc&) {
        // When memory runs out it answers 1, the cautious answer: a response that might pause is
        // not taken for one that will not.
        return 1;
    }
}

int quill_modules_touches_type(const QuillModules* modules, const char* content_type, size_t len) {
    if (!modules) return 0;
    if (!modules->html_stages) return 0;
    // The filter takes the type as it reads it: "text/html" in any case at its start.
    constexpr std::string_view html = "text/html";
    // Only the first nine bytes are compared. So "Text/HTML; charset=utf-8" and "text/htmlx" give
    // 1, and "text/htm" gives 0.
    if (!content_type || len < html.size()) return 0;
    for (size_t i = 0; i < html.size(); ++i) {
        char c = content_type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != html[i]) return 0;
    }
    return 1;
}

// Links the session to this request's own connection and RequestState, which
// quill_request_set_connection and quill_request_set_line fill in later. The session also keeps a
// pointer to modules->loaded, so the QuillModules must outlive the request. A null alloc leaves
// AllocMem on the session's arena.
QuillRequest* quill_request_new(const QuillModules* modules, void* (*alloc)(void*, size_t), void* alloc_context) {
    if (!modules) return nullptr;
    auto* request = new (std::nothrow) QuillRequest;
    if (!request) return nullptr;
    filter_session_open(request->session, modules->loaded, request->connection);
    request->session.request = &request->request;
    request->session.alloc_hook = alloc;
    request->session.alloc_context = alloc_context;
    return request;
}

void quill_request_free(QuillRequest* request) { delete request; }

int quill_request_set_connection(QuillRequest* request, const char* remote_addr, size_t remote_addr_len,
                                 unsigned remote_port, const char* local_addr, size_t local_addr_len,
                                 unsigned local_port, int secure) {
    if (!request || !remote_addr || !local_addr) return -1;
    try {
        ConnectionInfo& connection = request->connection;
        connection.remote_addr.assign(remote_addr, remote_addr_len);
        // Ports are stored as decimal text, so 443 becomes "443".
        connection.remote_port = std::to_string(remote_port);
        connection.local_addr.assign(local_addr, local_addr_len);
        connection.local_port = std::to_string(local_port);
        connection.secure = secure != 0;
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int quill_request_set_line(QuillRequest* request, const char* method, size_t method_len, const char* target,
                           size_t target_len, const char* version, size_t version_len) {
    if (!request || !method || !target || !version) return -1;
    try {
        request->request.method.assign(method, method_len);
        request->request.target.assign(target, target_len);
        request->request.version.assign(version, version_len);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int quill_request_add_header(QuillRequest* request, const char* name, size_t name_len, const char* value,
                             size_t value_len) {
    if (!request || !name || !value) return -1;
    try {
        // Fields are appended as given, and duplicates are kept. Unlike the filter's AddHeader,
        // this does not strip a colon from the name.
        request->request.headers.emplace_back(std::string(name, name_len), std::string(value, value_len));
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int quill_request_append_body(QuillRequest* request, const char* data, size_t size) {
    // Null data is accepted only with size 0.
    if (!request || (!data && size)) return -1;
    try {
        request->request.body.append(data, size);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// request must not be null. After a filter rewrites the url through SetHeader, this returns the
// new target.
const char* quill_request_target(const QuillRequest* request, size_t* len) {
    return text_of(request->request.target, len);
}

const char* quill_request_method(const QuillRequest* request, size_t* len) {
    return text_of(request->request.method, len);
}

const char* quill_request_body(const QuillRequest* request, size_t* len) {
    return text_of(request->request.body, len);
}

int quill_notify_preproc_headers(QuillRequest* request) {
    try {
        return notified(notify_preproc_headers(request->session));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int quill_notify_url_map(QuillRequest* request, const char* url, size_t url_len, const char* path,
                         size_t path_len) {
    if (!request || !url || !path) return -1;
    try {
        // The url is copied so that pszURL gets a NUL-terminated string. The path is stored first
        // so the filter sees it, and afterwards quill_request_physical_path returns the filter's
        // version.
        std::string mapped_url(url, url_len);
        request->request.physical_path.assign(path, path_len);
        return notified(notify_url_map(request->session, mapped_url, request->request.physical_path));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

const char* quill_request_physical_path(const QuillRequest* request, size_t* len) {
    return text_of(request->request.physical_path, len);
}

void quill_response_clear(QuillRequest* request) {
    if (request) request->response.clear();
}

int quill_response_add(QuillRequest* request, const char* name, size_t name_len, const char* value,
                       size_t value_len) {
    if (!request || !name || !value) return -1;
    try {
        request->response.emplace_back(std::string(name, name_len), std::string(value, value_len));
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int quill_notify_send_response(QuillRequest* request, unsigned status) {
    try {
        // The filter's SetHeader and AddHeader change request->response in place. The caller reads
        // the result back through quill_response_count and quill_response_field.
        return notified(notify_send_response(request->session, status, request->response));
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

size_t quill_response_count(const QuillRequest* request) { return request ? request->response.size() : 0; }

int quill_response_field(const QuillRequest* request, size_t index, const char** name, size_t* name_len,
                         const char** value, size_t* value_len) {
    // name and value must not be null, but the lengths may be. Both returned pointers stay valid
    // until the response list changes.
    if (!request || index >= request->response.size()) return -1;
    const auto& [field_name, field_value] = request->response[index];
    *name = text_of(field_name, name_len);
    *value = text_of(field_value, value_len);
    return 0;
}

int quill_notify_send_raw_data(QuillRequest* request, char** data, size_t* used, size_t* capacity) {
    // used and capacity must fit the record's 32-bit DWORD fields.
    if (!request || !data || !used || !capacity || *used > 0xffffffffu || *capacity > 0xffffffffu) return -1;
    HTTP_FILTER_RAW_DATA raw{};
    raw.pvInData = *data;
    raw.cbInData = static_cast<DWORD>(*used);
    raw.cbInBuffer = static_cast<DWORD>(*capacity);
    // The filter may hand back a different buffer and lengths. For example, it may return a
    // 200-byte piece from AllocMem with cbInData and cbInBuffer of 200, in place of 100 used of
    // 4096; those values become the caller's data, used and capacity.
    DWORD status = notify_send_raw_data(request->session, raw);
    // A result whose data overruns its buffer, or a null buffer with data, returns -1 and leaves
    // the caller's three values unchanged.
    if (raw.cbInData > raw.cbInBuffer || (!raw.pvInData && raw.cbInData)) return -1;
    *data = static_cast<char*>(raw.pvInData);
    *used = raw.cbInData;
    *capacity = raw.cbInBuffer;
    return notified(status);
}

int quill_notify_end_of_request(QuillRequest* request) {
    return notified(notify_end_of_request(request->session));
}

int quill_call_extension(QuillRequest* request, int (*write_client)(void*, const char*, size_t), void* context,
                         QuillExtensionOutcome* outcome) {
    // Needs an opened session with an extension loaded; otherwise it returns -1 without calling
    // anything.
    if (!request || !outcome || !request->session.modules || !request->session.modules->has_extension()) return -1;
    try {
        // The server adapter lives only for this call. Any child request it records stays in the
        // QuillRequest, and the caller runs it and reads it through quill_child_method,
        // quill_child_target and quill_child_body.
        CallbackServer server(*request, write_client, context);
        ExtensionOutcome result = call_extension(*request->session.modules, server);
        outcome->status = result.status;
        outcome->child_started = result.child_started ? 1 : 0;
        outcome->wrote = result.wrote ? 1 : 0;
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Empty until the extension asks for a child request; each new request overwrites the last.
const char* quill_child_method(const QuillRequest* request, size_t* len) {
    return text_of(request->child_method, len);
}

const char* quill_child_target(const QuillRequest* request, size_t* len) {
    return text_of(request->child_target, len);
}

const char* quill_child_body(const QuillRequest* request, size_t* len) {
    return text_of(request->child_body, len);
}

}  // extern "C"
