// A small stand-in for the web server's side of one request, enough to drive
// the SEND_RESPONSE and SEND_RAW_DATA handlers linked in: server variables,
// response headers, AllocMem (with a switch to make it fail) and the chunks
// as they leave the filter. Every chunk handed to the filter lives in a heap
// block of exactly its size, so a read past its end is caught by the
// address sanitizer.
#pragma once
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/filter_handlers.h"
#include "filter/request_context.h"
#include "platform/isapi.h"

struct FakeResponseHost {
    HTTP_FILTER_CONTEXT pfc{};
    HTTP_FILTER_SEND_RESPONSE response{};
    RequestContext context{};
    std::string url = "/";
    std::map<std::string, std::string> headers;  // response headers by name with its colon
    std::vector<std::pair<std::string, std::string>> added;
    std::vector<std::unique_ptr<char[]>> blocks;  // AllocMem memory and the chunks fed
    int fail_alloc = 0;
    int alloc_calls = 0;

    FakeResponseHost() {
        pfc.cbSize = sizeof pfc;
        pfc.ServerContext = this;
        pfc.pFilterContext = &context;
        pfc.GetServerVariable = &get_server_variable;
        pfc.AllocMem = &alloc_mem;
        response.GetHeader = &get_header;
        response.SetHeader = &set_header;
        response.AddHeader = &add_header;
        response.HttpStatus = 200;
    }
    FakeResponseHost(const FakeResponseHost&) = delete;
    FakeResponseHost& operator=(const FakeResponseHost&) = delete;

    static FakeResponseHost* of(HTTP_FILTER_CONTEXT* pfc) {
        return static_cast<FakeResponseHost*>(pfc->ServerContext);
    }

    static BOOL WINAPI get_server_variable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                           LPDWORD size) {
        if (std::string(name) != "URL") return FALSE;
        return copy_out(of(pfc)->url, buffer, size);
    }
    static BOOL WINAPI get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
        auto found = of(pfc)->headers.find(name);
        if (found == of(pfc)->headers.end()) return FALSE;
        return copy_out(found->second, buffer, size);
    }
    static BOOL WINAPI set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
        of(pfc)->headers[name] = value;
        return TRUE;
    }
    static BOOL WINAPI add_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
        of(pfc)->added.emplace_back(name, value);
        return TRUE;
    }
    static VOID* WINAPI alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
        FakeResponseHost* host = of(pfc);
        ++host->alloc_calls;
        if (host->fail_alloc) return nullptr;
        host->blocks.emplace_back(new char[size]);
        return host->blocks.back().get();
    }
    // As the server does: the value and its NUL, FALSE when it does not fit.
    static BOOL copy_out(const std::string& value, LPVOID buffer, LPDWORD size) {
        if (value.size() + 1 > *size) return FALSE;
        memcpy(buffer, value.c_str(), value.size() + 1);
        *size = static_cast<DWORD>(value.size() + 1);
        return TRUE;
    }

    DWORD send_response() { return rewrite_response_headers(&pfc, &response); }

    // Hands `bytes` to the raw-data handler as one chunk and returns what leaves.
    std::string send_raw(const std::string& bytes, HTTP_FILTER_RAW_DATA* seen = nullptr) {
        blocks.emplace_back(new char[bytes.size() ? bytes.size() : 1]);
        memcpy(blocks.back().get(), bytes.data(), bytes.size());
        HTTP_FILTER_RAW_DATA raw{};
        raw.pvInData = blocks.back().get();
        raw.cbInData = static_cast<DWORD>(bytes.size());
        raw.cbInBuffer = static_cast<DWORD>(bytes.size());
        on_send_raw_data(&pfc, &raw);
        if (seen) *seen = raw;
        return std::string(static_cast<const char*>(raw.pvInData), raw.cbInData);
    }

    // Sends `bytes` in chunks of `size` bytes and returns what leaves, joined.
    std::string send_in_chunks(const std::string& bytes, size_t size) {
        std::string out;
        for (size_t at = 0; at < bytes.size(); at += size) out += send_raw(bytes.substr(at, size));
        return out;
    }
};
