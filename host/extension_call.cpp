#include "extension_call.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct ExtensionCall {
    EXTENSION_CONTROL_BLOCK ecb{};
    Exchange* exchange = nullptr;
    const SiteContext* site = nullptr;
    std::string method, query, path, translated, content_type;
    const SiteMapping* mapping = nullptr;  // the request's own, from its URL_MAP
    SiteMapping mapped_here;  // where it is kept when made for this call
    size_t read_position = 0;
    PFN_HSE_IO_COMPLETION completion = nullptr;
    void* completion_context = nullptr;
    bool child_started = false;
    bool done_with_session = false;
    bool wrote = false;
};

ExtensionCall& call_of(HCONN connection) { return *static_cast<ExtensionCall*>(connection); }

BOOL WINAPI ecb_get_server_variable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
    if (!connection || !name) return FALSE;
    ExtensionCall& call = call_of(connection);
    auto value = server_variable(*call.exchange->filter.connection, call.exchange->request, name);
    return copy_found_to_caller(value, buffer, size) ? TRUE : FALSE;
}

// Windows' ERROR_INVALID_PARAMETER.
constexpr int ERROR_INVALID_PARAMETER_CODE = 87;

BOOL WINAPI ecb_read_client(HCONN connection, LPVOID buffer, LPDWORD size) {
    if (!connection || !size || (!buffer && *size)) {
        // The thread's last error, which the module reads, is errno here.
        errno = ERROR_INVALID_PARAMETER_CODE;
        return FALSE;
    }
    ExtensionCall& call = call_of(connection);
    const std::string& body = call.exchange->request.body;
    size_t n = std::min<size_t>(*size, body.size() - call.read_position);
    if (n) std::memcpy(buffer, body.data() + call.read_position, n);
    call.read_position += n;
    *size = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WINAPI ecb_write_client(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD) {
    if (!connection || !bytes || (!buffer && *bytes)) return FALSE;
    ExtensionCall& call = call_of(connection);
    call.wrote = true;
    if (!send_raw(*call.exchange, static_cast<const char*>(buffer), *bytes)) return FALSE;
    return TRUE;
}

// HSE_REQ_EXEC_URL: the child request runs to its end before this returns;
// the completion routine is called once HttpExtensionProc has returned.
BOOL exec_url(ExtensionCall& call, const HSE_EXEC_URL_INFO* info) {
    if (!info || call.child_started) return FALSE;
    Exchange& exchange = *call.exchange;
    std::string target = info->pszUrl ? std::string(info->pszUrl) : exchange.request.target;
    if (target.empty() || target[0] != '/') return FALSE;
    std::string method = info->pszMethod ? std::string(info->pszMethod) : exchange.request.method;
    std::string body = exchange.request.body;
    if (info->pEntity) {
        const HSE_EXEC_URL_ENTITY_INFO& entity = *info->pEntity;
        if (!entity.lpbData && entity.cbAvailable) return FALSE;
        body.assign(static_cast<const char*>(entity.lpbData), entity.cbAvailable);
    }
    call.child_started = true;
    // While the child runs, the server variables ("URL", "REQUEST_METHOD"...)
    // describe the child, as they do on the web server.
    // The child of an unchanged URL maps to the same file: the parent's mapping is reused.
    const SiteMapping* known = target_path(target) == call.path ? call.mapping : nullptr;
    RequestState& request = exchange.request;
    request.target.swap(target);  // the parent's, until the child is done
    request.method.swap(method);
    execute_request(exchange, *call.site, request.method, request.target, body, known);
    request.target.swap(target);
    request.method.swap(method);
    return TRUE;
}

BOOL WINAPI ecb_server_support(HCONN connection, DWORD request, LPVOID buffer, LPDWORD, LPDWORD data_type) {
    if (!connection) return FALSE;
    ExtensionCall& call = call_of(connection);
    switch (request) {
        case HSE_REQ_IO_COMPLETION:
            call.completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
            call.completion_context = data_type;
            return TRUE;
        case HSE_REQ_EXEC_URL:
            return exec_url(call, static_cast<const HSE_EXEC_URL_INFO*>(buffer));
        case HSE_REQ_DONE_WITH_SESSION:
            call.done_with_session = true;
            return TRUE;
        case HSE_REQ_IS_KEEP_CONN:
            if (buffer) *static_cast<BOOL*>(buffer) = call.exchange->close ? FALSE : TRUE;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void run_extension(Exchange& exchange, const SiteContext& site) {
    // The request's own URL_MAP, before the extension sees it.
    ExtensionCall call;
    if (!run_url_map(exchange, site, exchange.request.target, call.mapped_here, call.mapping)) return;

    RequestState& request = exchange.request;
    call.exchange = &exchange;
    call.site = &site;
    call.method = request.method;
    call.query = std::string(target_query(request.target));
    call.path = std::string(target_path(request.target));
    call.translated = request.physical_path;
    call.content_type = header_value(request.headers, "Content-Type").value_or("");
    call.read_position = std::min(request.body.size(), EXTENSION_READ_AHEAD);

    EXTENSION_CONTROL_BLOCK& ecb = call.ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_VERSION;
    ecb.ConnID = &call;
    ecb.dwHttpStatusCode = 200;
    ecb.lpszMethod = call.method.data();
    ecb.lpszQueryString = call.query.data();
    ecb.lpszPathInfo = call.path.data();
    ecb.lpszPathTranslated = call.translated.data();
    ecb.cbTotalBytes = static_cast<DWORD>(request.body.size());
    ecb.cbAvailable = static_cast<DWORD>(call.read_position);
    ecb.lpbData = reinterpret_cast<LPBYTE>(request.body.data());
    ecb.lpszContentType = call.content_type.data();
    ecb.GetServerVariable = ecb_get_server_variable;
    ecb.WriteClient = ecb_write_client;
    ecb.ReadClient = ecb_read_client;
    ecb.ServerSupportFunction = ecb_server_support;

    DWORD status = exchange.filter.modules->extension_proc(&ecb);

    if (status == HSE_STATUS_PENDING) {
        if (call.child_started && call.completion)
            call.completion(&ecb, call.completion_context, 0, 0);
        if (!call.child_started && !exchange.bytes_sent) exchange.close = true;
        return;
    }
    if (status == HSE_STATUS_ERROR && !exchange.bytes_sent && !call.child_started) {
        exchange.close = true;
        send_error_page(exchange, 500);
        return;
    }
    // The extension wrote its own bytes (or nothing at all): their framing is
    // its business, so the connection ends with them.
    if (call.wrote || !call.child_started) exchange.close = true;
}
