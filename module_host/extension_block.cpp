/*
 * Gives a loaded extension module an extension control block whose callbacks reach the
 * ExtensionServer. call_extension fills an ExtensionCall on its own stack and stores its address
 * in ConnID; each callback recovers it through call_of. The first body bytes, up to
 * EXTENSION_READ_AHEAD, are handed over in lpbData, and ReadClient continues from there. The
 * strings in ExtensionCall back the block's char pointers, so the block is only valid during
 * extension_proc.
 */
#include "extension_block.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct ExtensionCall {
    EXTENSION_CONTROL_BLOCK ecb{};
    ExtensionServer* server = nullptr;
    std::string method, query, path, translated, content_type;
    // Offset of the next body byte that ReadClient hands out; never beyond the body's size.
    size_t read_position = 0;
    PFN_HSE_IO_COMPLETION completion = nullptr;
    void* completion_context = nullptr;
    // Allows at most one child request per call.
    bool child_started = false;
    bool done_with_session = false;
    bool wrote = false;
};

ExtensionCall& call_of(HCONN connection) { return *static_cast<ExtensionCall*>(connection); }

BOOL WINAPI ecb_get_server_variable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
    if (!connection || !name) return FALSE;
    ExtensionServer& server = *call_of(connection).server;
    auto value = server_variable(server.connection(), server.request(), name);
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
    const std::string& body = call.server->request().body;
    // With a 100-byte body, read_position 48 and *size 4096, n is 52; the next call gives 0 bytes
    // and still returns TRUE.
    size_t n = std::min<size_t>(*size, body.size() - call.read_position);
    if (n) std::memcpy(buffer, body.data() + call.read_position, n);
    call.read_position += n;
    *size = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WINAPI ecb_write_client(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD) {
    if (!connection || !bytes || (!buffer && *bytes)) return FALSE;
    ExtensionCall& call = call_of(connection);
    // Set even when the write then fails.
    call.wrote = true;
    if (!call.server->write_client(static_cast<const char*>(buffer), *bytes)) return FALSE;
    return TRUE;
}

// HSE_REQ_EXEC_URL: one child request; the entity, when given, replaces the body.
BOOL exec_url(ExtensionCall& call, const HSE_EXEC_URL_INFO* info) {
    if (!info || call.child_started) return FALSE;
    RequestState& request = call.server->request();
    // Without a URL the child reuses the request's target, and it must be an absolute path.
    std::string target = info->pszUrl ? std::string(info->pszUrl) : request.target;
    if (target.empty() || target[0] != '/') return FALSE;
    // The child starts with the request's body; an entity replaces it.
    std::string method = info->pszMethod ? std::string(info->pszMethod) : request.method;
    std::string body = request.body;
    if (info->pEntity) {
        const HSE_EXEC_URL_ENTITY_INFO& entity = *info->pEntity;
        // Data missing with a nonzero length is refused before anything is started.
        if (!entity.lpbData && entity.cbAvailable) return FALSE;
        body.assign(static_cast<const char*>(entity.lpbData), entity.cbAvailable);
    }
    // Set before exec_child, so a failed child still blocks a second one.
    call.child_started = true;
    return call.server->exec_child(std::move(method), std::move(target), std::move(body)) ? TRUE : FALSE;
}

BOOL WINAPI ecb_server_support(HCONN connection, DWORD request, LPVOID buffer, LPDWORD, LPDWORD data_type) {
    if (!connection) return FALSE;
    ExtensionCall& call = call_of(connection);
    switch (request) {
        case HSE_REQ_IO_COMPLETION:
            // The module passes its completion function in buffer and its context in the last
            // argument.
            call.completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
            call.completion_context = data_type;
            return TRUE;
        case HSE_REQ_EXEC_URL:
            return exec_url(call, static_cast<const HSE_EXEC_URL_INFO*>(buffer));
        case HSE_REQ_DONE_WITH_SESSION:
            call.done_with_session = true;
            return TRUE;
        case HSE_REQ_IS_KEEP_CONN:
            // A null buffer is accepted and nothing is written.
            if (buffer) *static_cast<BOOL*>(buffer) = call.server->keep_alive() ? TRUE : FALSE;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

ExtensionOutcome call_extension(const LoadedModules& modules, ExtensionServer& server) {
    ExtensionCall call;
    RequestState& request = server.request();
    call.server = &server;
    call.method = request.method;
    call.query = std::string(target_query(request.target));
    call.path = std::string(target_path(request.target));
    call.translated = request.physical_path;
    call.content_type = header_value(request.headers, "Content-Type").value_or("");
    // The read-ahead counts as already read, so ReadClient starts after it.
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

    ExtensionOutcome outcome;
    outcome.status = modules.extension_proc(&ecb);
    // A pending status after a child was started is completed at once, with zero bytes and no
    // error, when the module registered a completion function.
    if (outcome.status == HSE_STATUS_PENDING && call.child_started && call.completion)
        call.completion(&ecb, call.completion_context, 0, 0);
    outcome.child_started = call.child_started;
    outcome.wrote = call.wrote;
    return outcome;
}
