/*
 * Stands in for the web server side of an ISAPI extension call in tests: run_request fills an
 * EXTENSION_CONTROL_BLOCK from one ExtensionRequest, passes it to the module and records what the
 * module does through the callbacks as transcript lines. The callbacks find their ExtensionCall
 * through ConnID, which points at an object that lives only for the run_request call. Callback
 * lines collect in a per-phase buffer and are appended after the status line. A pending status
 * then runs the exec-URL child and the registered completion routine, which must report
 * done_with_session.
 */
#include "tests/support/extension_test_server.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {


// One request in progress; its address is the ConnID.
struct ExtensionCall {
    // Neither pointer is owned; the server and the request must outlive the call.
    ExtensionTestServer* server = nullptr;
    const ExtensionRequest* request = nullptr;
    EXTENSION_CONTROL_BLOCK ecb{};
    std::string method, query, path_info, path_translated, content_type;
    // Owns the bytes ecb.lpbData points to, so the module sees a buffer separate from
    // request.body.
    std::unique_ptr<unsigned char[]> first_part;  // lpbData, exactly cbAvailable bytes
    // Starts at the preloaded count, so read_client continues right after the part already in
    // lpbData.
    size_t delivered = 0;  // body bytes handed out so far
    // Advanced only by a normal read; it indexes read_sizes and is compared with read_fail_after
    // and read_empty_after.
    int reads = 0;
    // Buffer of the phase now running (proc or completion); null between phases.
    EventLines* effects = nullptr;

    // Set by HSE_REQ_IO_COMPLETION, which passes the routine in buffer and its context in the
    // data_type pointer.
    PFN_HSE_IO_COMPLETION completion = nullptr;
    void* completion_context = nullptr;
    HSE_EXEC_URL_INFO* exec_info = nullptr;  // as passed; read again when the child runs
    ChildRequest child;
    // Text form of the exec record when it was handed over; run_request renders the record again
    // and compares the two.
    std::string exec_line;
    bool done_with_session = false;
    // Holds all bytes written in both phases, in call order.
    std::string written;
};

// Valid only because run_request sets ConnID to the address of its ExtensionCall.
ExtensionCall* call_of(HCONN connection) { return static_cast<ExtensionCall*>(connection); }

void set_last_error(ExtensionCall* call, DWORD code) { set_module_last_error(*call->server, code); }

EventLines& begin_callback(ExtensionCall* call) { return begin_callback_lines(*call->server, call->effects); }

// Everything before the first '?', or the whole URL if there is none: "/a.asp?x=1" gives "/a.asp".
std::string url_path(const std::string& url) { return url.substr(0, url.find('?')); }

// Returns 1 and fills value for a known name, else 0 and leaves value untouched.
int call_variable(ExtensionCall* call, const std::string& name, std::string* value) {
    const ExtensionRequest& request = *call->request;
    if (name == "URL" || name == "SCRIPT_NAME") return *value = url_path(request.url), 1;
    if (name == "PATH_INFO") return *value = call->path_info, 1;
    if (name == "PATH_TRANSLATED") return *value = call->path_translated, 1;
    if (name == "QUERY_STRING") return *value = call->query, 1;
    if (name == "REQUEST_METHOD") return *value = call->method, 1;
    if (name == "CONTENT_TYPE") return *value = call->content_type, 1;
    // Reports cbTotalBytes, which may differ from the body length when request.total is set.
    if (name == "CONTENT_LENGTH") return *value = std::to_string(call->ecb.cbTotalBytes), 1;
    if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") return *value = call->server->client_address(), 1;
    if (name == "REMOTE_PORT") return *value = std::to_string(call->server->client_port()), 1;
    if (name == "SERVER_NAME") return *value = "localhost", 1;
    // HTTP_USER_AGENT becomes "USER-AGENT" and matches a "User-Agent" header; the comparison folds
    // case by setting bit 0x20 on both bytes, and the first matching header wins.
    if (name.compare(0, 5, "HTTP_") == 0) {
        std::string header = name.substr(5);
        std::replace(header.begin(), header.end(), '_', '-');
        for (const auto& line : request.headers) {
            if (line.name.size() != header.size()) continue;
            bool same = true;
            for (size_t i = 0; same && i < header.size(); ++i)
                same = (line.name[i] | 0x20) == (header[i] | 0x20);
            if (same) return *value = line.value, 1;
        }
    }
    return 0;
}

BOOL WINAPI get_server_variable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
    ExtensionCall* call = call_of(connection);
    begin_callback(call);
    std::string value;
    // A null name or size and an unknown name all fail the same way, with
    // ERROR_CODE_INVALID_INDEX.
    if (!name || !size || !call_variable(call, name, &value)) {
        set_last_error(call, ERROR_CODE_INVALID_INDEX);
        return FALSE;
    }
    return write_callback_value(*call->server, value, buffer, size);
}

BOOL WINAPI write_client(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD flags) {
    ExtensionCall* call = call_of(connection);
    EventLines& effects = begin_callback(call);
    std::string sent;
    // A null buffer or byte count is recorded as an empty write; the call still returns TRUE.
    if (buffer && bytes) sent.assign(static_cast<const char*>(buffer), *bytes);
    call->written += sent;
    char mode[32];
    // Only flags exactly equal to HSE_IO_SYNC print as "sync"; any other value, combinations
    // included, prints in hex.
    if (flags == HSE_IO_SYNC)
        snprintf(mode, sizeof mode, "sync");
    else
        snprintf(mode, sizeof mode, "flags=0x%X", static_cast<unsigned>(flags));
    effects.push_back(transcript_line("write_client " + std::string(mode) + ": " + sent));
    return TRUE;
}

BOOL WINAPI read_client(HCONN connection, LPVOID buffer, LPDWORD size) {
    ExtensionCall* call = call_of(connection);
    EventLines& effects = begin_callback(call);
    const ExtensionRequest& request = *call->request;
    // Captured before *size is overwritten, so the transcript shows the size requested.
    DWORD asked = size ? *size : 0;
    auto show = [&](const std::string& outcome) {
        if (call->server->show_reads())
            effects.push_back(transcript_line("read_client " + std::to_string(asked) + " -> " + outcome));
    };
    if (!size) {
        show("fail (no size)");
        return FALSE;
    }
    // Because reads does not advance on a failed or empty read, once either case triggers it
    // repeats on every later call.
    if (request.read_fails && call->reads >= request.read_fail_after) {
        show("fail " + std::to_string(request.read_fail_code));
        set_last_error(call, request.read_fail_code);
        return FALSE;
    }
    // Checked after the failure case, so a configured failure takes precedence over an empty read.
    if (request.read_empty && call->reads >= request.read_empty_after) {
        *size = 0;
        show("0");
        return TRUE;
    }
    size_t piece = asked;
    if (!request.read_sizes.empty())
        piece = request.read_sizes[std::min<size_t>(call->reads, request.read_sizes.size() - 1)];
    size_t left = request.body.size() > call->delivered ? request.body.size() - call->delivered : 0;
    // Body of 10 bytes with 4 preloaded, piece 3, asked 100: reads give 3, 3, then 0 once all 10
    // are delivered.
    size_t count = std::min<size_t>({piece, static_cast<size_t>(asked), left});
    // With a null buffer the bytes are still counted as delivered.
    if (count && buffer) memcpy(buffer, request.body.data() + call->delivered, count);
    call->delivered += count;
    ++call->reads;
    *size = static_cast<DWORD>(count);
    show(std::to_string(count));
    return TRUE;
}

// The child request as the exec-URL record describes it now.
ChildRequest read_child(ExtensionCall* call, const HSE_EXEC_URL_INFO* info) {
    ChildRequest child;
    child.started = true;
    // A null URL or method falls back to the parent's, and the parent URL keeps its query string.
    child.url = info->pszUrl ? info->pszUrl : call->request->url;
    child.method = info->pszMethod ? info->pszMethod : call->method;
    child.flags = info->dwExecUrlFlags;
    // has_entity is true for any entity record, even one whose data is empty.
    child.has_entity = info->pEntity != nullptr;
    if (info->pEntity && info->pEntity->lpbData && info->pEntity->cbAvailable)
        child.entity.assign(static_cast<const char*>(info->pEntity->lpbData), info->pEntity->cbAvailable);
    return child;
}

// A null URL or method prints "(current)"; a missing entity prints "(none)", while an empty one
// prints nothing after "entity=".
std::string exec_line(const HSE_EXEC_URL_INFO* info) {
    std::string line = "url=" + std::string(info->pszUrl ? info->pszUrl : "(current)");
    line += " method=" + std::string(info->pszMethod ? info->pszMethod : "(current)");
    if (info->pszChildHeaders) line += " headers=" + std::string(info->pszChildHeaders);
    line += " flags=" + std::to_string(info->dwExecUrlFlags);
    line += " entity=";
    if (!info->pEntity) return line + "(none)";
    if (info->pEntity->lpbData && info->pEntity->cbAvailable)
        line.append(static_cast<const char*>(info->pEntity->lpbData), info->pEntity->cbAvailable);
    return line;
}

BOOL WINAPI server_support(HCONN connection, DWORD request_code, LPVOID buffer, LPDWORD, LPDWORD data_type) {
    ExtensionCall* call = call_of(connection);
    EventLines& effects = begin_callback(call);
    switch (request_code) {
        case HSE_REQ_IO_COMPLETION:
            // When io_completion_fails is set no routine is stored, so a later pending status ends
            // at the missing-completion check.
            if (call->request->io_completion_fails) return FALSE;
            call->completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
            call->completion_context = data_type;
            return TRUE;
        case HSE_REQ_EXEC_URL: {
            auto* info = static_cast<HSE_EXEC_URL_INFO*>(buffer);
            if (!info) {
                effects.push_back("error: HSE_REQ_EXEC_URL without its record");
                return FALSE;
            }
            // Recorded before the refusal check, so the refused line shows the same text.
            call->exec_line = exec_line(info);
            if (call->request->exec_fails) {
                effects.push_back(transcript_line("exec-refused " + call->exec_line));
                return FALSE;
            }
            effects.push_back(transcript_line("exec " + call->exec_line));
            // The pointer, not a copy, is kept so run_request can read the record again when the
            // child runs.
            call->exec_info = info;
            call->child = read_child(call, info);
            return TRUE;
        }
        case HSE_REQ_DONE_WITH_SESSION:
            call->done_with_session = true;
            effects.push_back("done_with_session");
            return TRUE;
        // Unknown codes are logged by number and refused.
        default:
            effects.push_back("support " + std::to_string(request_code));
            return FALSE;
    }
}

}  // namespace

// Unknown status values print as their decimal number.
std::string extension_status_name(DWORD status) {
    switch (status) {
        case HSE_STATUS_SUCCESS: return "success";
        case HSE_STATUS_SUCCESS_AND_KEEP_CONN: return "success-keep-conn";
        case HSE_STATUS_PENDING: return "pending";
        case HSE_STATUS_ERROR: return "error";
        default: return std::to_string(status);
    }
}

int ExtensionTestServer::load(EventLines& lines, bool show_version) {
    HSE_VERSION_INFO info{};
    BOOL loaded = module_.version(&info);
    // Log lines produced while loading come before the version line.
    poll_logs(lines);
    // Forces termination at the last byte so the description prints safely even if the module
    // filled the whole array.
    info.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = 0;
    // The version line is printed even when the module returned FALSE.
    if (show_version) {
        char text[48];
        snprintf(text, sizeof text, "extension-version 0x%X ", static_cast<unsigned>(info.dwExtensionVersion));
        lines.push_back(transcript_line(text + std::string(info.lpszExtensionDesc)));
    }
    if (!loaded) {
        lines.push_back("error: GetExtensionVersion returned FALSE");
        return 0;
    }
    return 1;
}

ExtensionRequestResult ExtensionTestServer::run_request(const ExtensionRequest& request, EventLines& lines) {
    ExtensionRequestResult result;
    ExtensionCall call;
    call.server = this;
    call.request = &request;
    call.method = request.method;
    size_t mark = request.url.find('?');
    call.query = mark == std::string::npos ? "" : request.url.substr(mark + 1);
    // Defaults: path_info is the URL path; path_translated is site_root_ plus that path with '/'
    // turned into '\\', so "/a/b.asp?x" gives site_root_ + "\\a\\b.asp".
    call.path_info = request.has_path_info ? request.path_info : url_path(request.url);
    if (request.has_path_translated) {
        call.path_translated = request.path_translated;
    } else {
        std::string path = url_path(request.url);
        std::replace(path.begin(), path.end(), '/', '\\');
        call.path_translated = site_root_ + path;
    }
    call.content_type = request.content_type;

    // A negative total or available means the body length.
    size_t total = request.total >= 0 ? static_cast<size_t>(request.total) : request.body.size();
    size_t available = request.available >= 0 ? static_cast<size_t>(request.available) : request.body.size();
    available = std::min(available, request.body.size());
    call.first_part = std::make_unique<unsigned char[]>(available);
    if (available) memcpy(call.first_part.get(), request.body.data(), available);
    call.delivered = available;

    EXTENSION_CONTROL_BLOCK& ecb = call.ecb;
    ecb.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
    ecb.dwVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
    ecb.ConnID = &call;
    ecb.dwHttpStatusCode = 200;
    // These pointers refer to strings inside call, so they stay valid only until run_request
    // returns.
    ecb.lpszMethod = call.method.data();
    ecb.lpszQueryString = call.query.data();
    ecb.lpszPathInfo = call.path_info.data();
    ecb.lpszPathTranslated = call.path_translated.data();
    ecb.cbTotalBytes = static_cast<DWORD>(total);
    // A non-negative request.available is reported as given even above the body length: body 5,
    // available 8 gives a 5-byte lpbData with cbAvailable 8.
    ecb.cbAvailable = static_cast<DWORD>(request.available >= 0 ? request.available : available);
    ecb.lpbData = call.first_part.get();
    ecb.lpszContentType = call.content_type.data();
    ecb.GetServerVariable = get_server_variable;
    ecb.WriteClient = write_client;
    ecb.ReadClient = read_client;
    ecb.ServerSupportFunction = server_support;

    EventLines effects;
    // Routes callback lines made during proc into effects; they are appended after the status line
    // although they happened first.
    call.effects = &effects;
    result.status = module_.proc(&ecb);
    poll_logs(effects);
    call.effects = nullptr;
    lines.push_back(transcript_line("extension -> " + extension_status_name(result.status)));
    lines.insert(lines.end(), effects.begin(), effects.end());

    // A non-pending call ends here; a child started anyway is reported as an error.
    if (result.status != HSE_STATUS_PENDING) {
        if (call.exec_info)
            lines.push_back("error: a child request was started but the call returned " +
                            extension_status_name(result.status));
        result.written = call.written;
        return result;
    }
    // A pending call without a child only logs an error, but one without a completion routine
    // cannot continue.
    if (!call.exec_info) lines.push_back("error: pending without a child request");
    if (!call.completion) {
        lines.push_back("error: pending without a completion routine");
        result.written = call.written;
        return result;
    }
    // The child request runs now and reads its parameters; they must still
    // be as they were handed over.
    if (call.exec_info) {
        // A different rendering means the module altered the record after HSE_REQ_EXEC_URL
        // returned.
        if (exec_line(call.exec_info) != call.exec_line)
            lines.push_back(transcript_line("error: the child request's record changed before it ran: " +
                                            exec_line(call.exec_info)));
        // Read again from the current record so result.child describes what actually runs;
        // child_runner_ is optional.
        result.child = read_child(&call, call.exec_info);
        if (child_runner_) child_runner_(result.child, lines);
    }
    EventLines completion;
    call.effects = &completion;
    // Signals completion with zero bytes and error code 0.
    call.completion(&ecb, call.completion_context, 0, 0);
    poll_logs(completion);
    call.effects = nullptr;
    lines.insert(lines.end(), completion.begin(), completion.end());
    // The session must be ended from within the completion routine, not earlier.
    if (!call.done_with_session) lines.push_back("error: the completion routine did not report done_with_session");
    result.written = call.written;
    return result;
}
