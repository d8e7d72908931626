// The filter context of a connection and the header records of PREPROC_HEADERS
// and SEND_RESPONSE, filled the one way every server of ours fills them:
// quillhost and the nginx module (through filter_session.cpp), the tests'
// filter server and the benchmarks' in-process hosts, each with callbacks of
// its own. Header only and on the module interface alone, so that the
// Windows test driver, which links nothing of module_host, uses it too.
#pragma once
#include "platform/isapi.h"

// The server's callbacks; one left null is one the server does not offer.
struct FilterCallbacks {
    // The filter context's.
    decltype(HTTP_FILTER_CONTEXT::GetServerVariable) get_server_variable = nullptr;
    decltype(HTTP_FILTER_CONTEXT::AddResponseHeaders) add_response_headers = nullptr;
    decltype(HTTP_FILTER_CONTEXT::WriteClient) write_client = nullptr;
    decltype(HTTP_FILTER_CONTEXT::AllocMem) alloc_mem = nullptr;
    decltype(HTTP_FILTER_CONTEXT::ServerSupportFunction) server_support = nullptr;
    // PREPROC_HEADERS's, on the request.
    decltype(HTTP_FILTER_PREPROC_HEADERS::GetHeader) request_get_header = nullptr;
    decltype(HTTP_FILTER_PREPROC_HEADERS::SetHeader) request_set_header = nullptr;
    decltype(HTTP_FILTER_PREPROC_HEADERS::AddHeader) request_add_header = nullptr;
    // SEND_RESPONSE's, on the response.
    decltype(HTTP_FILTER_SEND_RESPONSE::GetHeader) response_get_header = nullptr;
    decltype(HTTP_FILTER_SEND_RESPONSE::SetHeader) response_set_header = nullptr;
    decltype(HTTP_FILTER_SEND_RESPONSE::AddHeader) response_add_header = nullptr;
};

// A new connection's context: no filter memory yet (pFilterContext null),
// ServerContext is `server`, for the callbacks to find their connection by.
inline void filter_context_open(HTTP_FILTER_CONTEXT& pfc, const FilterCallbacks& callbacks, void* server,
                                bool secure_port) {
    pfc = HTTP_FILTER_CONTEXT{};
    pfc.cbSize = sizeof pfc;
    pfc.Revision = HTTP_FILTER_REVISION;
    pfc.ServerContext = server;
    pfc.fIsSecurePort = secure_port ? TRUE : FALSE;
    pfc.pFilterContext = nullptr;
    pfc.GetServerVariable = callbacks.get_server_variable;
    pfc.AddResponseHeaders = callbacks.add_response_headers;
    pfc.WriteClient = callbacks.write_client;
    pfc.AllocMem = callbacks.alloc_mem;
    pfc.ServerSupportFunction = callbacks.server_support;
}

inline HTTP_FILTER_PREPROC_HEADERS preproc_headers_record(const FilterCallbacks& callbacks) {
    HTTP_FILTER_PREPROC_HEADERS record{};
    record.GetHeader = callbacks.request_get_header;
    record.SetHeader = callbacks.request_set_header;
    record.AddHeader = callbacks.request_add_header;
    return record;
}

inline HTTP_FILTER_SEND_RESPONSE send_response_record(const FilterCallbacks& callbacks, DWORD http_status) {
    HTTP_FILTER_SEND_RESPONSE record{};
    record.GetHeader = callbacks.response_get_header;
    record.SetHeader = callbacks.response_set_header;
    record.AddHeader = callbacks.response_add_header;
    record.HttpStatus = http_status;
    return record;
}

// True for the statuses that end the request unserved.
inline bool ends_request(DWORD status) {
    return status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN ||
           status == SF_STATUS_REQ_ERROR;
}
