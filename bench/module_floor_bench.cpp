// The modules' own cost per request: Quillgate and Quillpost linked in and
// driven through one request's whole notification sequence by a minimal
// in-process host, with no sockets, no files read per request and every
// buffer reused, so that what is timed is the modules' work and little else.
// The material is the peer benchmark's fixture (bench/peers/make_fixture.py:
// the 4 KB page asked for with a query, the 64 KB HTML page, the 2,000-word
// dictionary) and its configurations, every protection on or every switch
// off.
//
// One request: PREPROC_HEADERS and URL_MAP; the extension's
// HttpExtensionProc, which hands the request on as a child request
// (HSE_REQ_EXEC_URL); the child's response through SEND_RESPONSE and
// SEND_RAW_DATA in blocks of 16 KB (the first carrying the header block), the
// page copied into the send buffer block by block as a server reads it; the
// extension's completion routine; END_OF_REQUEST.
//
// QUILL_SCAN_PATH=0, 1, 2 or 3 caps the word scanners' candidate search
// (one position at a time, SSE2, AVX2, AVX-512) for comparisons within one
// binary; unset, the filters take the widest path the processor offers.
#include <benchmark/benchmark.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/fixture.h"
#include "common/word_scan.h"
#include "extension/extension_module.h"
#include "filter/filter_proc.h"
#include "filter/filter_state.h"
#include "module_host/filter_context.h"

namespace {

const bool scan_path_capped = [] {
    const char* path = getenv("QUILL_SCAN_PATH");
    if (path && *path) word_scan_limit(atoi(path));
    return path != nullptr;
}();

constexpr size_t SEND_BLOCK = 16 * 1024;
constexpr size_t ARENA_SIZE = 1024 * 1024;

struct Field {
    const char* name;
    std::string value;
};

// The server's side of one connection, reused request after request.
struct MinimalHost {
    HTTP_FILTER_CONTEXT pfc{};
    HTTP_FILTER_PREPROC_HEADERS preproc{};
    HTTP_FILTER_SEND_RESPONSE response{};
    EXTENSION_CONTROL_BLOCK ecb{};
    PFN_HSE_IO_COMPLETION completion = nullptr;
    void* completion_context = nullptr;

    // The request.
    std::string url;  // path and query
    std::string path;
    std::string query;
    std::string physical;
    std::vector<Field> request_fields;
    std::vector<Field> variables;
    // The response.
    std::vector<Field> response_fields;
    std::string head;  // status line and header block
    const std::string* page = nullptr;
    std::vector<char> send_buffer;
    // AllocMem: one arena, emptied per request.
    std::vector<char> arena = std::vector<char>(ARENA_SIZE);
    size_t arena_used = 0;
    size_t bytes_out = 0;
    bool count_masked = false;  // for the check after the timed loop
    size_t masked = 0;

    static MinimalHost* of(HTTP_FILTER_CONTEXT* pfc) { return static_cast<MinimalHost*>(pfc->ServerContext); }
    static MinimalHost* of(HCONN connection) { return static_cast<MinimalHost*>(connection); }

    static BOOL copy_out(const std::string& value, LPVOID buffer, LPDWORD size) {
        if (!size) return FALSE;
        if (!buffer || value.size() + 1 > *size) {
            *size = static_cast<DWORD>(value.size() + 1);
            return FALSE;
        }
        memcpy(buffer, value.c_str(), value.size() + 1);
        *size = static_cast<DWORD>(value.size() + 1);
        return TRUE;
    }
    static Field* find(std::vector<Field>& fields, const char* name) {
        for (Field& field : fields) {
            if (strcasecmp(field.name, name) == 0) return &field;
        }
        return nullptr;
    }
    static BOOL lookup(std::vector<Field>& fields, LPSTR name, LPVOID buffer, LPDWORD size) {
        Field* field = name ? find(fields, name) : nullptr;
        if (!field) {
            if (size) *size = 0;
            return FALSE;
        }
        return copy_out(field->value, buffer, size);
    }

    static BOOL WINAPI get_request_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
        return lookup(of(pfc)->request_fields, name, buffer, size);
    }
    static BOOL WINAPI set_request_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
        Field* field = find(of(pfc)->request_fields, name);
        if (field) field->value = value;
        return field ? TRUE : FALSE;
    }
    static BOOL WINAPI get_response_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
        return lookup(of(pfc)->response_fields, name, buffer, size);
    }
    static BOOL WINAPI set_response_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
        Field* field = find(of(pfc)->response_fields, name);
        if (field) field->value = value;
        return field ? TRUE : FALSE;
    }
    static BOOL WINAPI add_header(HTTP_FILTER_CONTEXT*, LPSTR, LPSTR) { return TRUE; }
    static BOOL WINAPI get_server_variable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
        return lookup(of(pfc)->variables, name, buffer, size);
    }
    static VOID* WINAPI alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
        MinimalHost* host = of(pfc);
        const size_t rounded = (static_cast<size_t>(size) + 15) & ~size_t{15};
        if (size == 0 || rounded > host->arena.size() - host->arena_used) return nullptr;
        void* block = host->arena.data() + host->arena_used;
        host->arena_used += rounded;
        return block;
    }
    static BOOL WINAPI ecb_get_server_variable(HCONN connection, LPSTR name, LPVOID buffer, LPDWORD size) {
        return lookup(of(connection)->variables, name, buffer, size);
    }
    static BOOL WINAPI ecb_write_client(HCONN, LPVOID, LPDWORD, DWORD) { return TRUE; }
    static BOOL WINAPI ecb_read_client(HCONN, LPVOID, LPDWORD size) {
        if (size) *size = 0;
        return TRUE;
    }
    static BOOL WINAPI ecb_server_support(HCONN connection, DWORD request, LPVOID buffer, LPDWORD,
                                         LPDWORD data_type) {
        MinimalHost* host = of(connection);
        switch (request) {
            case HSE_REQ_IO_COMPLETION:
                host->completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
                host->completion_context = data_type;
                return TRUE;
            case HSE_REQ_EXEC_URL:
                host->serve_child();
                return TRUE;
            case HSE_REQ_DONE_WITH_SESSION:
                return TRUE;
            default:
                return FALSE;
        }
    }

    MinimalHost(const std::string& target, const std::string& body) {
        url = target;
        const size_t question = url.find('?');
        path = url.substr(0, question);
        query = question == std::string::npos ? "" : url.substr(question + 1);
        physical = "/site" + path;
        page = &body;
        request_fields = {{"url", url},
                          {"method", "GET"},
                          {"version", "HTTP/1.1"},
                          {"Host:", "www.example.com"},
                          {"User-Agent:", "wrk"},
                          {"Accept:", "*/*"}};
        variables = {{"REMOTE_ADDR", "127.0.0.1"}, {"REMOTE_PORT", "40000"},   {"URL", path},
                     {"SERVER_NAME", "www.example.com"}, {"SERVER_PORT", "80"}, {"QUERY_STRING", query},
                     {"REQUEST_METHOD", "GET"},      {"HTTP_HOST", "www.example.com"}};
        response_fields = {{"Server:", "quillhost"},
                           {"Content-Type:", "text/html"},
                           {"Content-Length:", std::to_string(body.size())}};
        head = "HTTP/1.1 200 OK\r\nServer: myserver\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
        send_buffer.resize(head.size() + SEND_BLOCK);

        constexpr FilterCallbacks callbacks{
            .get_server_variable = get_server_variable,
            .alloc_mem = alloc_mem,
            .request_get_header = get_request_header,
            .request_set_header = set_request_header,
            .request_add_header = add_header,
            .response_get_header = get_response_header,
            .response_set_header = set_response_header,
            .response_add_header = add_header,
        };
        filter_context_open(pfc, callbacks, this, false);
        preproc = preproc_headers_record(callbacks);
        response = send_response_record(callbacks, 200);

        ecb.cbSize = sizeof ecb;
        ecb.dwVersion = HSE_VERSION;
        ecb.ConnID = this;
        ecb.dwHttpStatusCode = 200;
        ecb.lpszMethod = const_cast<char*>("GET");
        ecb.lpszQueryString = query.data();
        ecb.lpszPathInfo = path.data();
        ecb.lpszPathTranslated = physical.data();
        ecb.lpszContentType = const_cast<char*>("");
        ecb.GetServerVariable = ecb_get_server_variable;
        ecb.WriteClient = ecb_write_client;
        ecb.ReadClient = ecb_read_client;
        ecb.ServerSupportFunction = ecb_server_support;
    }
    MinimalHost(const MinimalHost&) = delete;
    MinimalHost& operator=(const MinimalHost&) = delete;

    // The child request's response: SEND_RESPONSE, then the page in blocks.
    void serve_child() {
        response_fields[0].value = "quillhost";
        filter_proc(&pfc, SF_NOTIFY_SEND_RESPONSE, &response);
        size_t at = 0;
        bool first = true;
        while (at < page->size() || first) {
            const size_t head_size = first ? head.size() : 0;
            const size_t body_size = std::min(SEND_BLOCK, page->size() - at);
            if (first) memcpy(send_buffer.data(), head.data(), head_size);
            memcpy(send_buffer.data() + head_size, page->data() + at, body_size);
            HTTP_FILTER_RAW_DATA raw{};
            raw.pvInData = send_buffer.data();
            raw.cbInData = static_cast<DWORD>(head_size + body_size);
            raw.cbInBuffer = static_cast<DWORD>(send_buffer.size());
            filter_proc(&pfc, SF_NOTIFY_SEND_RAW_DATA, &raw);
            bytes_out += raw.cbInData;
            if (count_masked) {
                const char* out = static_cast<const char*>(raw.pvInData);
                masked += static_cast<size_t>(std::count(out, out + raw.cbInData, '*'));
            }
            at += body_size;
            first = false;
        }
    }

    // One request from its headers to its end.
    void serve_request() {
        arena_used = 0;
        pfc.pFilterContext = nullptr;
        request_fields[0].value = url;
        filter_proc(&pfc, SF_NOTIFY_PREPROC_HEADERS, &preproc);
        char mapped[260];
        snprintf(mapped, sizeof mapped, "%s", physical.c_str());
        HTTP_FILTER_URL_MAP map{};
        map.pszURL = url.c_str();
        map.pszPhysicalPath = mapped;
        map.cbPathBuff = sizeof mapped;
        filter_proc(&pfc, SF_NOTIFY_URL_MAP, &map);
        completion = nullptr;
        const DWORD status = extension_proc(&ecb);
        if (status == HSE_STATUS_PENDING && completion) completion(&ecb, completion_context, 0, 0);
        filter_proc(&pfc, SF_NOTIFY_END_OF_REQUEST, nullptr);
    }
};

// A module folder with the fixture's dictionary and the peer benchmark's
// lists and configuration (`ini`: "system-on.ini" or "system-off.ini").
std::string make_module_folder(const char* ini) {
    char pattern[] = "/tmp/quill-floor-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) return "";
    const std::string folder = std::string(made) + "/";
    const std::string peers = QUILL_BENCH_PEERS;
    auto copy = [&folder](const std::string& from, const char* name) {
        const std::string bytes = bench_fixture::read_file(from);
        if (FILE* out = fopen((folder + name).c_str(), "wb")) {
            fwrite(bytes.data(), 1, bytes.size(), out);
            fclose(out);
        }
    };
    copy(peers + ini, "system.ini");
    copy(peers + "ad.txt", "ad.txt");
    copy(peers + "ccurl.txt", "ccurl.txt");
    copy(peers + "injection.txt", "injection.txt");
    copy(bench_fixture::folder() + "dict.dat", "dict.dat");
    return folder;
}

void run(benchmark::State& state, const char* ini, const char* page_name, const char* target) {
    const std::string page = bench_fixture::page(page_name);
    if (page.empty()) {
        state.SkipWithError("the fixture is missing");
        return;
    }
    const std::string folder = make_module_folder(ini);
    // The modules print their word counts at start-up.
    fflush(stdout);
    filter_start(folder.c_str());
    extension_start(folder.c_str());
    {
        MinimalHost host(target, page);
        for (auto _ : state) {
            host.serve_request();
            benchmark::ClobberMemory();
        }
        state.counters["bytes_out"] = static_cast<double>(host.bytes_out) / static_cast<double>(state.iterations());
        // One more request, counted: the bytes masked per response.
        host.count_masked = true;
        host.serve_request();
        state.counters["masked"] = static_cast<double>(host.masked);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
    }
    extension_stop();
    filter_stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

void BM_Page4kAllOn(benchmark::State& state) { run(state, "system-on.ini", "page4k.htm", "/page4k.htm?id=1024&page=3"); }
void BM_Page64kAllOn(benchmark::State& state) { run(state, "system-on.ini", "page64k.htm", "/page64k.htm"); }
void BM_Page4kAllOff(benchmark::State& state) {
    run(state, "system-off.ini", "page4k.htm", "/page4k.htm?id=1024&page=3");
}
void BM_Page64kAllOff(benchmark::State& state) { run(state, "system-off.ini", "page64k.htm", "/page64k.htm"); }

BENCHMARK(BM_Page4kAllOn);
BENCHMARK(BM_Page64kAllOn);
BENCHMARK(BM_Page4kAllOff);
BENCHMARK(BM_Page64kAllOff);

}  // namespace
