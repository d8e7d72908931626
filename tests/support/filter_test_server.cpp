/*
 * Drives a filter module through one request. run_request calls begin_request to copy the
 * FilterRequest into the connection. notify then hands PREPROC_HEADERS, URL_MAP (url_map_count
 * times) and SEND_RESPONSE to module_.proc, after which the loop sends SEND_RAW_DATA blocks. It
 * stops at the first status that ends_request accepts, then sends END_OF_REQUEST unless the
 * request is held. The callbacks in the anonymous namespace get the connection back from
 * ServerContext and record lines into connection->effects, which notify points at a local list
 * only while proc runs. Header and URL changes made by callbacks are stored in the connection, so
 * later notifications, server variables and the response head all see them.
 */
#include "tests/support/filter_test_server.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "module_host/filter_context.h"
#include "tests/support/scenario_text.h"

namespace {

// Path buffer size for URL_MAP in run_request; url_map grows it to the path length plus one when
// the path is longer, so a 300-byte path gets a 301-byte buffer.
constexpr DWORD URL_MAP_PATH_SIZE = 260;
// Fill for fresh AllocMem memory, so bytes the filter reads without writing them first show a
// fixed pattern.
constexpr unsigned char UNFILLED_BYTE = 0xCD;

// ASCII-only case-insensitive comparison used for every header and pseudo-header name:
// "Content-Type" equals "content-type", bytes outside A-Z must match exactly, and names of
// different lengths fail at once.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Header name as the callbacks receive it ("Content-Type:") without its colon.
std::string bare_name(const char* name) {
    // A null name becomes empty, which matches no header and leads to the missing-value reply;
    // only one trailing colon is dropped, so "Host::" keeps one.
    std::string bare = name ? name : "";
    if (!bare.empty() && bare.back() == ':') bare.pop_back();
    return bare;
}

// Returns the first match, so with duplicate header lines only the earliest is read; the pointer
// points into the vector and must not be kept across changes to it.
HeaderLine* find_header(std::vector<HeaderLine>& headers, const std::string& name) {
    for (auto& header : headers)
        if (same_name(header.name, name)) return &header;
    return nullptr;
}

// Replaces the first header of that name, adds it when absent, removes it
// when the value is empty.
void set_header(std::vector<HeaderLine>& headers, const std::string& name, const std::string& value) {
    // Only the first same-named line is replaced or erased; later duplicates added by AddHeader
    // stay, so two "X-A" lines and SetHeader X-A "" leave the second one.
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const HeaderLine& h) { return same_name(h.name, name); });
    if (value.empty()) {
        if (it != headers.end()) headers.erase(it);
        return;
    }
    if (it != headers.end()) {
        it->value = value;
        return;
    }
    // The new line keeps the caller's spelling of the name, already stripped of its colon by
    // bare_name at the call sites.
    headers.push_back({name, value});
}

// Everything before the first '?', or the whole URL when there is none: "/a/b?x=1" gives "/a/b".
std::string path_of(const std::string& url) { return url.substr(0, url.find('?')); }

std::string query_of(const std::string& url) {
    size_t mark = url.find('?');
    // Text after the first '?', without the '?'; both "/a?" and "/a" give an empty query.
    return mark == std::string::npos ? "" : url.substr(mark + 1);
}

// Among ending statuses, only these two make end_request close the connection; any other status
// that ends the request leaves the connection open.
bool closes_connection(DWORD status) {
    return status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_ERROR;
}

// Every callback recovers its FilterConnection this way; open_connection hands the connection to
// filter_context_open as this pointer.
FilterConnection* connection_of(HTTP_FILTER_CONTEXT* pfc) {
    return static_cast<FilterConnection*>(pfc->ServerContext);
}

void set_last_error(FilterConnection* connection, DWORD code) { set_module_last_error(*connection->server, code); }

// Must run first in each callback: it polls the logs into the current call's effects before the
// callback adds its own line. Outside a proc call it returns a scratch list whose lines are lost.
EventLines& begin_callback(FilterConnection* connection) {
    return begin_callback_lines(*connection->server, connection->effects);
}

BOOL write_value(FilterConnection* connection, const std::string& value, LPVOID buffer, LPDWORD size) {
    return write_callback_value(*connection->server, value, buffer, size);
}

// Shared reply for an unknown variable or header: last error ERROR_CODE_INVALID_INDEX, *size
// zeroed when given, and FALSE.
BOOL missing_value(FilterConnection* connection, LPDWORD size) {
    set_last_error(connection, ERROR_CODE_INVALID_INDEX);
    if (size) *size = 0;
    return FALSE;
}

// The server variables a filter may ask for; 0 when unknown.
int server_variable(FilterConnection* connection, const std::string& name, std::string* value) {
    // URL, PATH_INFO and SCRIPT_NAME all give the current URL path, so a SetHeader "url" rewrite
    // shows in them at once.
    if (name == "URL" || name == "PATH_INFO" || name == "SCRIPT_NAME") {
        *value = path_of(connection->url);
        return 1;
    }
    if (name == "QUERY_STRING") {
        *value = query_of(connection->url);
        return 1;
    }
    if (name == "REQUEST_METHOD") {
        *value = connection->method;
        return 1;
    }
    if (name == "SERVER_PROTOCOL") {
        *value = connection->version;
        return 1;
    }
    if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") {
        *value = connection->address;
        return 1;
    }
    if (name == "REMOTE_PORT") {
        *value = std::to_string(connection->port);
        return 1;
    }
    // Taken from the Host header with any port cut off ("example:8080" gives "example"), or
    // "localhost" when the header is absent.
    if (name == "SERVER_NAME") {
        HeaderLine* host = find_header(connection->headers, "Host");
        *value = host ? host->value.substr(0, host->value.find(':')) : "localhost";
        return 1;
    }
    // Depends only on the secure flag; connection->port is the client's port, reported as
    // REMOTE_PORT.
    if (name == "SERVER_PORT") {
        *value = connection->secure ? "443" : "80";
        return 1;
    }
    if (name == "HTTPS") {
        *value = connection->secure ? "on" : "off";
        return 1;
    }
    // Every underscore becomes a dash, so HTTP_X_FORWARDED_FOR looks up "X-FORWARDED-FOR", and
    // same_name ignores the case.
    if (name.compare(0, 5, "HTTP_") == 0) {
        std::string header = name.substr(5);
        std::replace(header.begin(), header.end(), '_', '-');
        HeaderLine* found = find_header(connection->headers, header);
        if (!found) return 0;
        *value = found->value;
        return 1;
    }
    return 0;
}

BOOL WINAPI get_server_variable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FilterConnection* connection = connection_of(pfc);
    begin_callback(connection);
    std::string value;
    // A null name counts as unknown; a known value is copied under write_callback_value's size
    // rules.
    if (!name || !server_variable(connection, name, &value)) return missing_value(connection, size);
    return write_value(connection, value, buffer, size);
}

BOOL WINAPI request_get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FilterConnection* connection = connection_of(pfc);
    begin_callback(connection);
    std::string bare = bare_name(name);
    // The pseudo-headers url, method and version are answered from the current request line before
    // the real header list is searched, so a real header named "url" is never returned.
    if (same_name(bare, "url")) return write_value(connection, connection->url, buffer, size);
    if (same_name(bare, "method")) return write_value(connection, connection->method, buffer, size);
    if (same_name(bare, "version")) return write_value(connection, connection->version, buffer, size);
    HeaderLine* header = find_header(connection->headers, bare);
    if (!header) return missing_value(connection, size);
    return write_value(connection, header->value, buffer, size);
}

// Begins a SetHeader or AddHeader callback: its transcript line ("set-header
// NAME VALUE"), then the value as text.
std::string header_call(FilterConnection* connection, const char* verb, LPSTR name, LPSTR value) {
    // The transcript line is pushed before any state changes; a null name or value prints as empty
    // text.
    EventLines& effects = begin_callback(connection);
    std::string text = value ? value : "";
    effects.push_back(transcript_line(std::string(verb) + " " + (name ? name : "") + " " + text));
    return text;
}

BOOL WINAPI request_set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FilterConnection* connection = connection_of(pfc);
    std::string text = header_call(connection, "set-header", name, value);
    std::string bare = bare_name(name);
    // A url rewrite changes what later notifications and server variables see, and each value is
    // also appended to url_rewrites, so several rewrites keep their order.
    if (same_name(bare, "url")) {
        connection->url = text;
        connection->url_rewrites.push_back(text);
    } else if (same_name(bare, "method")) {
        connection->method = text;
    } else if (same_name(bare, "version")) {
        connection->version = text;
    } else {
        // Other names go through set_header, so an empty value removes the header instead of
        // leaving it empty.
        set_header(connection->headers, bare, text);
    }
    return TRUE;
}

// AddHeader of either header list: the line goes at the end, as sent.
BOOL add_header_line(FilterConnection* connection, std::vector<HeaderLine>& lines, LPSTR name, LPSTR value) {
    // Unlike SetHeader, an empty value is still appended, and an existing line of that name is
    // kept, which gives duplicates.
    lines.push_back({bare_name(name), header_call(connection, "add-header", name, value)});
    return TRUE;
}

BOOL WINAPI request_add_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FilterConnection* connection = connection_of(pfc);
    return add_header_line(connection, connection->headers, name, value);
}

BOOL WINAPI response_get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FilterConnection* connection = connection_of(pfc);
    begin_callback(connection);
    // Only the response header list is searched; this side has no pseudo-headers.
    HeaderLine* header = find_header(connection->response_headers, bare_name(name));
    if (!header) return missing_value(connection, size);
    return write_value(connection, header->value, buffer, size);
}

BOOL WINAPI response_set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FilterConnection* connection = connection_of(pfc);
    std::string text = header_call(connection, "set-header", name, value);
    set_header(connection->response_headers, bare_name(name), text);
    return TRUE;
}

BOOL WINAPI response_add_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FilterConnection* connection = connection_of(pfc);
    return add_header_line(connection, connection->response_headers, name, value);
}

// The length argument is ignored; the text is read up to its NUL.
BOOL WINAPI add_response_headers(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD) {
    FilterConnection* connection = connection_of(pfc);
    EventLines& effects = begin_callback(connection);
    std::string text = headers ? headers : "";
    effects.push_back(transcript_line("add-response-headers " + text));
    size_t start = 0;
    // Splits on CRLF. A piece without a colon is dropped, spaces (not tabs) after the colon are
    // skipped, and a last piece without CRLF still counts: "A: 1\r\nB:2" adds A=1 and B=2.
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t value = line.find_first_not_of(' ', colon + 1);
            connection->response_headers.push_back(
                {line.substr(0, colon), value == std::string::npos ? "" : line.substr(value)});
        }
        // Steps past the CRLF; after the last piece, start is beyond the size and the loop ends.
        start = end + 2;
    }
    return TRUE;
}

BOOL WINAPI filter_write_client(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
    FilterConnection* connection = connection_of(pfc);
    EventLines& effects = begin_callback(connection);
    std::string sent;
    // Records the bytes only; nothing joins the response stream or result.sent. A null buffer or
    // count logs an empty write.
    if (buffer && bytes) sent.assign(static_cast<const char*>(buffer), *bytes);
    effects.push_back(transcript_line("filter-write-client " + sent));
    return TRUE;
}

VOID* WINAPI alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
    FilterConnection* connection = connection_of(pfc);
    EventLines& effects = begin_callback(connection);
    // The count rises on every call, including failed ones. With alloc_fail_from 3, calls 1 and 2
    // succeed, and call 3 and every later call return null; outside a request nothing fails.
    ++connection->alloc_count;
    int from = connection->in_request ? connection->request.alloc_fail_from : 0;
    bool fail = from > 0 && connection->alloc_count >= from;
    if (connection->server->show_alloc())
        effects.push_back(transcript_line("allocmem " + std::to_string(size) + (fail ? " -> fail" : "")));
    if (fail) return nullptr;
    // A zero-byte request still gets one byte, so the returned address is real and distinct.
    size_t bytes = size ? size : 1;
    MemoryBlock block{std::make_unique<unsigned char[]>(bytes), bytes};
    memset(block.bytes.get(), UNFILLED_BYTE, bytes);
    void* address = block.bytes.get();
    // The connection owns the block until close_connection clears memory, so blocks carry over
    // between requests on the same connection.
    connection->memory.push_back(std::move(block));
    return address;
}

BOOL WINAPI filter_server_support(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request, PVOID, ULONG_PTR,
                                  ULONG_PTR) {
    FilterConnection* connection = connection_of(pfc);
    EventLines& effects = begin_callback(connection);
    // Every ServerSupportFunction request is logged by its numeric type and refused with FALSE,
    // without setting a last error.
    effects.push_back(transcript_line("filter-support " + std::to_string(static_cast<int>(request))));
    return FALSE;
}

// The one callback table shared by every connection and by the records built here; designated
// initializers must follow the member order of FilterCallbacks.
constexpr FilterCallbacks TEST_SERVER_CALLBACKS{
    .get_server_variable = get_server_variable,
    .add_response_headers = add_response_headers,
    .write_client = filter_write_client,
    .alloc_mem = alloc_mem,
    .server_support = filter_server_support,
    .request_get_header = request_get_header,
    .request_set_header = request_set_header,
    .request_add_header = request_add_header,
    .response_get_header = response_get_header,
    .response_set_header = response_set_header,
    .response_add_header = response_add_header,
};

// 1 when [data, data + used) and [data, data + capacity) lie inside one block
// the server handed out: the block it sent or AllocMem memory.
bool inside_server_memory(const FilterConnection* connection, const void* data, DWORD used,
                          DWORD capacity, const unsigned char* sent_block, size_t sent_size) {
    // A null data pointer passes only when nothing is claimed to be in it.
    if (!data) return used == 0;
    if (used > capacity) return false;
    // A pointer anywhere in [begin, begin + size] is accepted if the room left to the block's end
    // holds capacity: in a 10-byte block, data at offset 4 allows cbInBuffer up to 6. Since used
    // <= capacity was already checked, the data fits as well.
    auto fits = [&](const unsigned char* begin, size_t size) {
        auto* p = static_cast<const unsigned char*>(data);
        return p >= begin && p <= begin + size && static_cast<size_t>(begin + size - p) >= capacity;
    };
    // The block that run_request sent is checked first, then every AllocMem block of the
    // connection; any other memory fails.
    if (fits(sent_block, sent_size)) return true;
    for (const auto& block : connection->memory)
        if (fits(block.bytes.get(), block.size)) return true;
    return false;
}

}  // namespace

std::string transcript_line(const std::string& raw) { return finish_line(escape_bytes(raw)); }

std::string filter_status_name(DWORD status) {
    switch (status) {
        case SF_STATUS_REQ_FINISHED: return "finished";
        case SF_STATUS_REQ_FINISHED_KEEP_CONN: return "finished-keep-conn";
        case SF_STATUS_REQ_NEXT_NOTIFICATION: return "next";
        case SF_STATUS_REQ_HANDLED_NOTIFICATION: return "handled";
        case SF_STATUS_REQ_ERROR: return "error";
        case SF_STATUS_REQ_READ_NEXT: return "read-next";
        default: {
            // Unknown codes are printed in hex; 16 bytes hold "0x" plus any 32-bit value and the
            // NUL.
            char text[16];
            snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(status));
            return text;
        }
    }
}

std::string http_reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Statuses not listed get the generic "Status"; run_request uses this table whenever the
        // status changed or no reason was given.
        default: return "Status";
    }
}

FilterTestServer::FilterTestServer(const FilterModuleTable& module) : module_(module) {}

// Connections are deleted without END_OF_NET_SESSION; pointers returned by open_connection dangle
// afterwards.
FilterTestServer::~FilterTestServer() {
    for (FilterConnection* connection : connections_) delete connection;
}

int FilterTestServer::load(EventLines& lines, bool show_version) {
    // The server revision is filled in before the call, so the filter can check it.
    HTTP_FILTER_VERSION version{};
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;
    BOOL loaded = module_.version(&version);
    // Logs are polled right after the call, so whatever the filter logged while loading stands
    // before its version line.
    poll_logs(lines);
    // Terminates the description even if the filter filled the whole array, so printing it stays
    // inside the array.
    version.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = 0;
    if (show_version) {
        char text[64];
        snprintf(text, sizeof text, "filter-version 0x%X flags=0x%X ",
                 static_cast<unsigned>(version.dwFilterVersion), static_cast<unsigned>(version.dwFlags));
        lines.push_back(transcript_line(text + std::string(version.lpszFilterDesc)));
    }
    if (!loaded) {
        lines.push_back("error: GetFilterVersion returned FALSE");
        return 0;
    }
    // flags_ is set only on success; a refused filter keeps 0, so notify delivers nothing to it.
    flags_ = version.dwFlags;
    return 1;
}

FilterConnection* FilterTestServer::open_connection(const std::string& address, int port, bool secure) {
    // The lock guards only the connections_ list; per-connection state is not locked.
    std::lock_guard<std::mutex> guard(connections_lock_);
    auto* connection = new FilterConnection;
    connection->server = this;
    connection->address = address;
    connection->port = port;
    connection->secure = secure;
    // The connection itself goes in as the context pointer that connection_of later reads back.
    filter_context_open(connection->context, TEST_SERVER_CALLBACKS, connection, secure);
    connections_.push_back(connection);
    return connection;
}

int FilterTestServer::is_open(const FilterConnection* connection) const { return connection->open ? 1 : 0; }

int FilterTestServer::has_held_request(const FilterConnection* connection) const {
    return connection->held ? 1 : 0;
}

// Hands one notification to the filter when it asked for it; the transcript
// gets `head` with the result, then what happened during the call.
DWORD FilterTestServer::notify(FilterConnection* connection, DWORD type, void* data,
                               const std::string& head, EventLines& lines, bool* delivered) {
    // A filter that names neither port flag hears every connection; naming only SECURE_PORT, for
    // example, keeps every notify call on a non-secure connection from reaching it.
    bool port_asked = (flags_ & (SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT)) == 0 ||
                      (flags_ & (connection->secure ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT));
    *delivered = (flags_ & type) && port_asked;
    // An unrequested notification counts as NEXT_NOTIFICATION and writes no transcript line.
    if (!*delivered) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    EventLines effects;
    // effects points at this list only while proc runs; callbacks made after it returns write to
    // the discarded list.
    connection->effects = &effects;
    DWORD status = module_.proc(&connection->context, type, data);
    poll_logs(effects);
    connection->effects = nullptr;
    // The head line with the status comes before the call's effects, even though the effects
    // happened during the call.
    lines.push_back(transcript_line(head + " -> " + filter_status_name(status)));
    lines.insert(lines.end(), effects.begin(), effects.end());
    return status;
}

void FilterTestServer::begin_request(FilterConnection* connection, const FilterRequest& request) {
    // AllocMem memory and the filter's context pointer are not reset, so they carry over between
    // requests on one connection.
    connection->request = request;
    connection->in_request = true;
    connection->held = false;
    connection->ended = false;
    connection->close_after = false;
    connection->url = request.url;
    connection->method = request.method;
    connection->version = request.version;
    connection->headers = request.headers;
    connection->response_headers = request.response_headers;
    connection->url_rewrites.clear();
    // Resets the AllocMem count so that alloc_fail_from counts from the start of each request.
    connection->alloc_count = 0;
}

HTTP_FILTER_SEND_RESPONSE FilterTestServer::response_record(DWORD http_status) {
    return send_response_record(TEST_SERVER_CALLBACKS, http_status);
}

DWORD FilterTestServer::preproc(FilterConnection* connection, EventLines& lines) {
    HTTP_FILTER_PREPROC_HEADERS preproc = preproc_headers_record(TEST_SERVER_CALLBACKS);
    bool delivered = false;
    return notify(connection, SF_NOTIFY_PREPROC_HEADERS, &preproc, "preproc", lines, &delivered);
}

// URL_MAP with `path` in a buffer of `size` bytes (the path cut to fit); a
// change the filter makes to the path is recorded.
DWORD FilterTestServer::deliver_url_map(FilterConnection* connection, const std::string& path,
                                        size_t size, EventLines& lines) {
    // size must be at least 1; both callers pass 260 or more.
    std::vector<char> buffer(size, 0);
    // Copies at most size - 1 bytes, so a 300-byte path in a 260-byte buffer is offered as its
    // first 259 bytes and a NUL.
    memcpy(buffer.data(), path.c_str(), std::min<size_t>(path.size(), size - 1));
    std::string offered = buffer.data();  // the path as it fits the buffer
    // pszURL is the current URL path, already changed by any rewrites; url_path must outlive the
    // notify call that reads it.
    std::string url_path = path_of(connection->url);
    HTTP_FILTER_URL_MAP map{url_path.c_str(), buffer.data(), static_cast<DWORD>(size)};
    EventLines call;
    bool delivered = false;
    DWORD status = notify(connection, SF_NOTIFY_URL_MAP, &map, "url_map " + offered, call, &delivered);
    // Terminates the buffer again in case the filter filled all of it, so the comparison and the
    // physical-path line stay inside it.
    buffer[size - 1] = 0;
    // A change is recorded only when the filter received the notification and the text differs
    // from what was offered.
    if (delivered && offered != buffer.data())
        call.push_back(transcript_line("physical-path " + std::string(buffer.data())));
    lines.insert(lines.end(), call.begin(), call.end());
    return status;
}

DWORD FilterTestServer::url_map(FilterConnection* connection, const std::string& physical_path,
                                EventLines& lines) {
    return deliver_url_map(connection, physical_path,
                           std::max<size_t>(URL_MAP_PATH_SIZE, physical_path.size() + 1), lines);
}

DWORD FilterTestServer::end_of_request(FilterConnection* connection, EventLines& lines) {
    bool delivered = false;
    return notify(connection, SF_NOTIFY_END_OF_REQUEST, nullptr, "end_of_request", lines, &delivered);
}

FilterRequestResult FilterTestServer::run_request(FilterConnection* connection,
                                                  const FilterRequest& request, EventLines& lines) {
    FilterRequestResult result;
    begin_request(connection, request);
    bool delivered = false;

    // Marks the connection ended and records whether end_request should close it afterwards.
    auto stop_if_ended = [&](DWORD status) {
        if (!ends_request(status)) return false;
        connection->ended = true;
        connection->close_after = closes_connection(status);
        return true;
    };

    DWORD status = preproc(connection, lines);
    // result.url is taken right after PREPROC_HEADERS, so rewrites made in later notifications are
    // not in it.
    result.url = connection->url;
    bool ended = stop_if_ended(status);

    // Each URL_MAP rebuilds its path from the current URL, so a url rewrite made during one
    // URL_MAP shows in the next.
    for (int i = 0; !ended && i < request.url_map_count; ++i) {
        std::string path = request.physical_path;
        if (path.empty()) {
            path = path_of(connection->url);
            // With site root C:\site and URL "/a/b?x", the path is C:\site\a\b.
            std::replace(path.begin(), path.end(), '/', '\\');
            path = site_root_ + path;
        }
        // This path always gets the fixed 260-byte buffer, so a longer derived path is cut; only
        // url_map grows the buffer.
        status = deliver_url_map(connection, path, URL_MAP_PATH_SIZE, lines);
        ended = stop_if_ended(status);
    }

    int http_status = request.status;
    if (!ended) {
        HTTP_FILTER_SEND_RESPONSE response = response_record(static_cast<DWORD>(http_status));
        EventLines call;
        status = notify(connection, SF_NOTIFY_SEND_RESPONSE, &response,
                        "send_response " + std::to_string(http_status), call, &delivered);
        // The filter may change HttpStatus in the record; the new value drives the status line and
        // is logged as "status N".
        if (delivered && response.HttpStatus != static_cast<DWORD>(http_status)) {
            http_status = static_cast<int>(response.HttpStatus);
            call.push_back("status " + std::to_string(http_status));
        }
        lines.insert(lines.end(), call.begin(), call.end());
        ended = stop_if_ended(status);
    }

    if (!ended) {
        // The request's own reason is used only while the status is unchanged: a 200 with reason
        // "Fine" changed to 302 prints "Found".
        std::string head = "HTTP/1.1 " + std::to_string(http_status) + " " +
                           (request.reason.empty() || http_status != request.status ? http_reason_phrase(http_status)
                                                                                     : request.reason) +
                           "\r\n";
        // Headers come out in list order, including duplicates from AddHeader and lines from
        // AddResponseHeaders.
        for (const auto& header : connection->response_headers) head += header.name + ": " + header.value + "\r\n";
        head += "\r\n";
        std::string stream = head + request.body;
        size_t position = 0;
        // Each pass builds and sends one raw block; the loop stops when the stream is used up or a
        // status ends the request, so later blocks are never sent.
        for (size_t index = 0; position < stream.size() && !ended; ++index) {
            size_t size = stream.size() - position;
            if (!request.block_sizes.empty()) {
                // The last size repeats for every further block: sizes {5, 10} on a 40-byte stream
                // give blocks of 5, 10, 10, 10 and 5.
                int wanted = request.block_sizes[std::min(index, request.block_sizes.size() - 1)];
                // BLOCK_HEAD sends the rest of the head, up to its blank line; once the head is
                // out it leaves the size at the rest of the stream, because -1 is not above 0.
                if (wanted == BLOCK_HEAD && position < head.size()) size = head.size() - position;
                if (wanted > 0) size = std::min(size, static_cast<size_t>(wanted));
            }
            // buffer_slack adds spare room after the data; a zero-sized block still gets one byte.
            size_t capacity = size + request.buffer_slack;
            auto block = std::make_unique<unsigned char[]>(capacity ? capacity : 1);
            memcpy(block.get(), stream.data() + position, size);
            position += size;
            // The filter may replace pvInData, cbInData and cbInBuffer, so the bytes sent are read
            // from the record afterwards, not from block.
            HTTP_FILTER_RAW_DATA raw{block.get(), static_cast<DWORD>(size), static_cast<DWORD>(capacity), 0};
            EventLines effects;
            connection->effects = &effects;
            // SEND_RAW_DATA bypasses notify: the port flags are not checked here, and the raw line
            // is written only when the filter asked.
            bool asked = (flags_ & SF_NOTIFY_SEND_RAW_DATA) != 0;
            status = asked ? module_.proc(&connection->context, SF_NOTIFY_SEND_RAW_DATA, &raw)
                           : static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION);
            if (asked) poll_logs(effects);
            connection->effects = nullptr;
            std::string sent;
            // The data must lie in this block or in AllocMem memory; otherwise nothing of the
            // block is sent and an error line is written, but the loop goes on.
            if (!inside_server_memory(connection, raw.pvInData, raw.cbInData, raw.cbInBuffer, block.get(),
                                      capacity)) {
                effects.push_back("error: raw block " + std::to_string(index + 1) +
                                  " lies outside the memory the server gave");
            } else if (raw.cbInData) {
                sent.assign(static_cast<const char*>(raw.pvInData), raw.cbInData);
            }
            result.sent += sent;
            if (asked)
                lines.push_back(transcript_line("raw " + std::to_string(index + 1) + " -> " +
                                                filter_status_name(status) + ": " + sent));
            lines.insert(lines.end(), effects.begin(), effects.end());
            ended = stop_if_ended(status);
        }
        // served is true only when every block went out without an ending status.
        result.served = !ended;
    }
    result.ended = ended;

    // A held request skips END_OF_REQUEST and keeps in_request set, so that finish_request can end
    // it later.
    if (request.hold) {
        connection->held = true;
        return result;
    }
    end_request(connection, lines);
    return result;
}

void FilterTestServer::end_request(FilterConnection* connection, EventLines& lines) {
    end_of_request(connection, lines);
    connection->in_request = false;
    connection->held = false;
    // close_after comes from a FINISHED or ERROR status in this request, and the close follows
    // END_OF_REQUEST.
    if (connection->close_after) close_connection(connection, lines);
}

void FilterTestServer::finish_request(FilterConnection* connection, EventLines& lines) {
    // Does nothing when no request is held, so a second call is harmless.
    if (!connection->held) return;
    end_request(connection, lines);
}

void FilterTestServer::close_connection(FilterConnection* connection, EventLines& lines) {
    // A second close sends no second END_OF_NET_SESSION.
    if (!connection->open) return;
    bool delivered = false;
    notify(connection, SF_NOTIFY_END_OF_NET_SESSION, nullptr, "end_of_net_session", lines, &delivered);
    connection->open = false;
    connection->in_request = false;
    connection->held = false;
    // Clears the filter's own context pointer before the AllocMem blocks it may point into are
    // freed.
    connection->context.pFilterContext = nullptr;
    connection->memory.clear();
}
