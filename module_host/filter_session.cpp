/*
 * Serves a filter the server side of one connection. filter_session_open points ServerContext at
 * the FilterSession and installs SESSION_CALLBACKS, and every callback finds its session again
 * through session_of. Each notify_ function builds the record for its notification and goes
 * through call_filter. Request-side callbacks work on session.request, and response-side ones work
 * on session.response_headers, which only notify_send_response sets. AllocMem pieces come from the
 * connection's arena, which filter_arena_reset reuses and filter_arena_release or
 * filter_session_close frees.
 */
#include "filter_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

// The FilterSession must not move after filter_session_open, because ServerContext keeps its
// address.
FilterSession& session_of(HTTP_FILTER_CONTEXT* pfc) {
    return *static_cast<FilterSession*>(pfc->ServerContext);
}

// "Content-Type:" names the field Content-Type; a name without colon is taken
// as it is.
std::string_view field_name(const char* name) {
    // Only one trailing colon is dropped, so "Host::" gives "Host:". A null name gives an empty
    // view.
    std::string_view text = name ? name : "";
    if (!text.empty() && text.back() == ':') text.remove_suffix(1);
    return text;
}

// SetHeader of a "Name:" field: replaced, or removed by an empty value.
void set_or_remove_header(HeaderList& headers, const char* name, const char* value) {
    if (!value[0])
        header_remove(headers, field_name(name));
    else
        header_set(headers, field_name(name), value);
}

// Request-side GetHeader: the pseudo-headers "url", "method", "version" and
// any "Name:" field of the request.
BOOL WINAPI request_get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    // Only the bare names url, method and version reach the request line. "Url:", with its colon,
    // is looked up among the header fields instead.
    FilterSession& session = session_of(pfc);
    if (!session.request || !name) return FALSE;
    const RequestState& request = *session.request;
    std::string_view wanted = name;
    std::optional<std::string> value;
    if (iequals(wanted, "url"))
        value = request.target;
    else if (iequals(wanted, "method"))
        value = request.method;
    else if (iequals(wanted, "version"))
        value = request.version;
    else
        value = header_value(request.headers, field_name(name));
    return copy_found_to_caller(value, buffer, size) ? TRUE : FALSE;
}

// Request-side SetHeader: "url" rewrites the request, "method" changes it, a
// "Name:" replaces the field (an empty value removes it).
BOOL WINAPI request_set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FilterSession& session = session_of(pfc);
    if (!session.request || !name || !value) return FALSE;
    RequestState& request = *session.request;
    std::string_view wanted = name;
    if (iequals(wanted, "url")) {
        // A url that does not start with '/' is refused, and the target stays as it was.
        if (value[0] != '/') return FALSE;
        request.target = value;
        return TRUE;
    }
    if (iequals(wanted, "method")) {
        if (!value[0]) return FALSE;
        request.method = value;
        return TRUE;
    }
    // version is read-only.
    if (iequals(wanted, "version")) return FALSE;
    set_or_remove_header(request.headers, name, value);
    return TRUE;
}

// Appends even when the field already exists, so the name then appears twice; SetHeader replaces
// instead. A name that is empty once its colon is dropped, such as ":", is refused.
BOOL WINAPI request_add_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FilterSession& session = session_of(pfc);
    if (!session.request || !name || !value || !field_name(name).size()) return FALSE;
    session.request->headers.emplace_back(std::string(field_name(name)), value);
    return TRUE;
}

BOOL WINAPI response_get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FilterSession& session = session_of(pfc);
    // Outside SEND_RESPONSE, response_headers is null, so the response-side callbacks report
    // FALSE.
    if (!session.response_headers || !name) return FALSE;
    auto value = header_value(*session.response_headers, field_name(name));
    return copy_found_to_caller(value, buffer, size) ? TRUE : FALSE;
}

BOOL WINAPI response_set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FilterSession& session = session_of(pfc);
    if (!session.response_headers || !name || !value || !field_name(name).size()) return FALSE;
    set_or_remove_header(*session.response_headers, name, value);
    return TRUE;
}

BOOL WINAPI response_add_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    FilterSession& session = session_of(pfc);
    if (!session.response_headers || !name || !value || !field_name(name).size()) return FALSE;
    session.response_headers->emplace_back(std::string(field_name(name)), value);
    return TRUE;
}

BOOL WINAPI get_server_variable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FilterSession& session = session_of(pfc);
    if (!name || !session.connection) return FALSE;
    // When there is no current request, as after filter_session_close clears it, variables are
    // looked up against an empty RequestState.
    static const RequestState no_request;
    const RequestState& request = session.request ? *session.request : no_request;
    auto value = server_variable(*session.connection, request, name);
    return copy_found_to_caller(value, buffer, size) ? TRUE : FALSE;
}

// Pieces are handed out at this alignment, from blocks of at least
// ARENA_BLOCK_SIZE; blocks beyond ARENA_KEEP bytes are given back between
// requests, so one large response does not stay with the connection.
constexpr size_t ARENA_ALIGNMENT = 16;
constexpr size_t ARENA_BLOCK_SIZE = 4 * 1024;
constexpr size_t ARENA_KEEP = 32 * 1024;

VOID* WINAPI alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
    FilterSession& session = session_of(pfc);
    if (session.alloc_hook) return size == 0 ? nullptr : session.alloc_hook(session.alloc_context, size);
    FilterArena& arena = session.arena;
    // handed_out never goes past FILTER_ARENA_LIMIT, so the subtraction cannot wrap. It counts the
    // requested bytes, before rounding.
    if (size == 0 || size > FILTER_ARENA_LIMIT - arena.handed_out) return nullptr;
    // Rounds up to a multiple of 16: 10 gives 16, and 17 gives 32.
    size_t wanted = (static_cast<size_t>(size) + ARENA_ALIGNMENT - 1) & ~(ARENA_ALIGNMENT - 1);
    // Only moves forward. A block too small for the piece keeps its unused tail and is not
    // revisited until the next reset.
    while (arena.current < arena.blocks.size()) {
        FilterArena::Block& block = arena.blocks[arena.current];
        if (block.size - arena.used >= wanted) {
            char* piece = block.data.get() + arena.used;
            arena.used += wanted;
            arena.handed_out += size;
            return piece;
        }
        ++arena.current;
        arena.used = 0;
    }
    FilterArena::Block block;
    // A new block is at least 4096 bytes. A 5000-byte request rounds to 5008 and gets a 5008-byte
    // block, which is appended last and becomes current. If the allocation fails, the arena is
    // unchanged and nullptr is returned.
    block.size = std::max(wanted, ARENA_BLOCK_SIZE);
    block.data.reset(new (std::nothrow) char[block.size]);
    if (!block.data) return nullptr;
    arena.blocks.push_back(std::move(block));
    arena.current = arena.blocks.size() - 1;
    arena.used = wanted;
    arena.handed_out += size;
    return arena.blocks.back().data.get();
}

// These three callbacks answer FALSE to every call.
BOOL WINAPI add_response_headers(HTTP_FILTER_CONTEXT*, LPSTR, DWORD) { return FALSE; }
BOOL WINAPI filter_write_client(HTTP_FILTER_CONTEXT*, LPVOID, LPDWORD, DWORD) { return FALSE; }
BOOL WINAPI filter_support_function(HTTP_FILTER_CONTEXT*, enum SF_REQ_TYPE, PVOID, ULONG_PTR, ULONG_PTR) {
    return FALSE;
}

constexpr FilterCallbacks SESSION_CALLBACKS{
    .get_server_variable = get_server_variable,
    .add_response_headers = add_response_headers,
    .write_client = filter_write_client,
    .alloc_mem = alloc_mem,
    .server_support = filter_support_function,
    .request_get_header = request_get_header,
    .request_set_header = request_set_header,
    .request_add_header = request_add_header,
    .response_get_header = response_get_header,
    .response_set_header = response_set_header,
    .response_add_header = response_add_header,
};

DWORD call_filter(FilterSession& session, DWORD notification, void* record) {
    // A session with no modules, such as one never opened, counts as a filter that did not ask for
    // the notification.
    if (!session.modules || !session.modules->wants(notification))
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    return session.modules->filter_proc(&session.pfc, notification, record);
}

}  // namespace

void filter_session_open(FilterSession& session, const LoadedModules& modules,
                         const ConnectionInfo& connection) {
    session.modules = &modules;
    session.connection = &connection;
    // fIsSecurePort is left FALSE, as it always was here: the filter does not read it.
    filter_context_open(session.pfc, SESSION_CALLBACKS, &session, false);
}

void filter_session_close(FilterSession& session) {
    // Cleared before END_OF_NET_SESSION, so during that notification the request-side header
    // callbacks fail and server variables use the empty request.
    session.request = nullptr;
    call_filter(session, SF_NOTIFY_END_OF_NET_SESSION, nullptr);
    // pFilterContext and the arena are dropped only after the notification, because the filter may
    // still use its memory during it.
    session.pfc.pFilterContext = nullptr;
    session.arena = FilterArena();
}

void filter_arena_reset(FilterSession& session) {
    FilterArena& arena = session.arena;
    size_t kept = 0;
    size_t keep_count = 0;
    // Keeps the leading blocks while their total stays within ARENA_KEEP, and stops at the first
    // block that would pass it. Blocks of 4096, 4096 and 40000 keep two; a first block of 40000
    // keeps none, whatever follows it.
    while (keep_count < arena.blocks.size() && kept + arena.blocks[keep_count].size <= ARENA_KEEP)
        kept += arena.blocks[keep_count++].size;
    arena.blocks.resize(keep_count);
    arena.current = 0;
    arena.used = 0;
    arena.handed_out = 0;
}

void filter_arena_release(FilterSession& session) {
    session.pfc.pFilterContext = nullptr;
    session.arena = FilterArena();
}

DWORD notify_preproc_headers(FilterSession& session) {
    HTTP_FILTER_PREPROC_HEADERS record = preproc_headers_record(SESSION_CALLBACKS);
    return call_filter(session, SF_NOTIFY_PREPROC_HEADERS, &record);
}

DWORD notify_url_map(FilterSession& session, const std::string& url, std::string& physical_path) {
    // The path reaches the filter in a fixed 4096-byte buffer given as cbPathBuff. snprintf cuts a
    // longer path to 4095 bytes.
    constexpr size_t path_buffer_size = 4096;
    char path[path_buffer_size];
    std::snprintf(path, sizeof path, "%s", physical_path.c_str());
    HTTP_FILTER_URL_MAP record{};
    record.pszURL = url.c_str();
    record.pszPhysicalPath = path;
    record.cbPathBuff = sizeof path;
    DWORD status = call_filter(session, SF_NOTIFY_URL_MAP, &record);
    // The last byte is set to zero after the call, so the copy back stays inside the buffer even
    // if the filter filled it.
    path[sizeof path - 1] = 0;
    physical_path = path;
    return status;
}

DWORD notify_send_response(FilterSession& session, unsigned status, HeaderList& headers) {
    HTTP_FILTER_SEND_RESPONSE record = send_response_record(SESSION_CALLBACKS, status);
    session.response_headers = &headers;
    DWORD result = call_filter(session, SF_NOTIFY_SEND_RESPONSE, &record);
    session.response_headers = nullptr;
    return result;
}

DWORD notify_send_raw_data(FilterSession& session, HTTP_FILTER_RAW_DATA& raw) {
    return call_filter(session, SF_NOTIFY_SEND_RAW_DATA, &raw);
}

DWORD notify_end_of_request(FilterSession& session) {
    return call_filter(session, SF_NOTIFY_END_OF_REQUEST, nullptr);
}
