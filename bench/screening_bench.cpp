// The screening pass per request: filter_proc with PREPROC_HEADERS on a fake
// connection, every rule on, and 1,000,000 known clients in the client table
// (filled through the same pass before timing). Each request comes from the
// next known client in a scattered order; every request passes all checks,
// so the figure is the cost of screening a legitimate request. Run on one
// thread and on 8 threads (the client lock is shared by all of them).
//
// The *_file benchmarks run the same requests against a second table of the
// same 1,000,000 clients kept in a table file ($client_table_file), made in
// the benchmark's folder under /tmp or at $QUILL_BENCH_TABLE_FILE (a path on
// another file system, e.g. /dev/shm/clients.tab). Each benchmark puts its
// table in place before it runs, so both can be interleaved and repeated in
// one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "common/key_table.h"
#include "filter/filter_proc.h"
#include "filter/client_table.h"
#include "filter/client_table_file.h"
#include "filter/filter_state.h"
#include "filter/request_context.h"
#include "module_host/filter_context.h"

namespace {

constexpr int KNOWN_CLIENTS = 1000000;

// One request as the server presents it to the filter.
struct FakeRequest {
    const char* url;
    const char* method;
    const char* remote_addr;
    const char* referer;
    int rewrites;  // SetHeader("url") calls: a refusal with an error page
    alignas(8) unsigned char context_memory[sizeof(RequestContext)];
};

BOOL copy_value(const char* value, LPVOID buffer, LPDWORD size) {
    if (!value) return FALSE;
    DWORD needed = static_cast<DWORD>(strlen(value) + 1);
    if (needed > *size) {
        *size = needed;
        return FALSE;
    }
    memcpy(buffer, value, needed);
    *size = needed;
    return TRUE;
}

FakeRequest* request_of(HTTP_FILTER_CONTEXT* pfc) { return static_cast<FakeRequest*>(pfc->ServerContext); }

BOOL WINAPI get_server_variable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FakeRequest* request = request_of(pfc);
    if (!strcmp(name, "REMOTE_ADDR")) return copy_value(request->remote_addr, buffer, size);
    if (!strcmp(name, "REMOTE_PORT")) return copy_value("40000", buffer, size);
    if (!strcmp(name, "URL")) return copy_value(request->url, buffer, size);
    return FALSE;
}

BOOL WINAPI get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    FakeRequest* request = request_of(pfc);
    if (!strcmp(name, "url")) return copy_value(request->url, buffer, size);
    if (!strcmp(name, "method")) return copy_value(request->method, buffer, size);
    if (!strcmp(name, "Referer:")) return copy_value(request->referer, buffer, size);
    if (!strcmp(name, "Host:")) return copy_value("www.example.com", buffer, size);
    return FALSE;  // Content-Length, proxy headers: absent
}

BOOL WINAPI set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR, LPSTR) {
    request_of(pfc)->rewrites++;
    return TRUE;
}

// The server's per-connection memory: the request's own block, reused.
VOID* WINAPI alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
    if (size > sizeof(FakeRequest::context_memory)) return nullptr;
    return request_of(pfc)->context_memory;
}

struct FakeConnection {
    HTTP_FILTER_CONTEXT pfc;
    HTTP_FILTER_PREPROC_HEADERS headers;
    FakeRequest request;
};

constexpr FilterCallbacks CALLBACKS{
    .get_server_variable = get_server_variable,
    .alloc_mem = alloc_mem,
    .request_get_header = get_header,
    .request_set_header = set_header,
    .request_add_header = set_header,
};

void connection_init(FakeConnection* c, const char* url, const char* referer) {
    memset(c, 0, sizeof *c);
    filter_context_open(c->pfc, CALLBACKS, &c->request, false);
    c->headers = preproc_headers_record(CALLBACKS);
    c->request.url = url;
    c->request.method = "GET";
    c->request.referer = referer;
}

DWORD screen(FakeConnection* c, const char* address) {
    c->request.remote_addr = address;
    c->pfc.pFilterContext = nullptr;
    return filter_proc(&c->pfc, SF_NOTIFY_PREPROC_HEADERS, &c->headers);
}

void write_text(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file || fwrite(text.data(), 1, text.size(), file) != text.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(file);
}

// Every rule on. The flood limits are far above what one client does in a
// run, so that no request is refused and the log stays quiet.
const char SYSTEM_INI[] =
    "$allow_anti_ddos_cc \"1\"\n"
    "$ddos_site_pagecount \"1000000000\"\n"
    "$ddos_site_interval \"10\"\n"
    "$ddos_block_time \"10\"\n"
    "$anti_cc_max_count \"1000000000\"\n"
    "$anti_cc_file_path \"cc.txt\"\n"
    "$anti_ddos_cc_error_page \"/busy.htm\"\n"
    "$allow_anti_injection \"1\"\n"
    "anti_injection_file_path \"injection.txt\"\n"
    "$anti_injection_error_page \"/err.htm\"\n"
    "$allow_anti_steal \"1\"\n"
    "$anti_steal_suffix_name \".rar,.zip,.jpg,.gif,.mp3\"\n"
    "$anti_steal_referer_host \"example.com,www.example.com\"\n"
    "$anti_steal_dummy_path \"/dummy.htm\"\n"
    "$anti_proxy_request \"1\"\n"
    "$anti_proxy_error_page \"/proxy.htm\"\n"
    "$allow_request_method \"GET,POST,HEAD\"\n"
    "$allow_request_error_page \"/method.htm\"\n"
    "$post_data_limit \"1048576\"\n"
    "$allow_download_control \"1\"\n"
    "$download_suffix_name \".zip,.rar\"\n"
    "$download_count_per_ip \"4\"\n"
    "$refuse_request_suffix_name \".mdb,.bak\"\n"
    "$allow_ad \"1\"\n"
    "$allow_filt \"1\"\n";

std::string folder;

// The address text of known client i, 10.a.b.c, written without a table so
// that the benchmark's own loop touches no memory per request beyond the
// filter's. Returns the length.
int client_address(int i, char* text) {
    int octets[4] = {10, (i >> 16) & 255, (i >> 8) & 255, i & 255};
    int length = 0;
    for (int k = 0; k < 4; k++) {
        int v = octets[k];
        if (k) text[length++] = '.';
        if (v >= 100) text[length++] = static_cast<char>('0' + v / 100);
        if (v >= 10) text[length++] = static_cast<char>('0' + v / 10 % 10);
        text[length++] = static_cast<char>('0' + v % 10);
    }
    text[length] = 0;
    return length;
}

void fill_known_clients() {
    FakeConnection c;
    connection_init(&c, "/index.htm", nullptr);
    char address[32];
    for (int i = 0; i < KNOWN_CLIENTS; i++) {
        client_address(i, address);
        screen(&c, address);
    }
    if (!client_table.groups || client_table.state->used != KNOWN_CLIENTS || c.request.rewrites) {
        fprintf(stderr, "client table not filled as expected (%d slots, %d rewrites)\n",
                client_table.state->used, c.request.rewrites);
        exit(1);
    }
}

// The filter's own table and the file-backed one; the filter screens with
// whichever is in client_table. A table of the process points at its own
// state, so it is pointed again after each move.
enum { OWN_TABLE, FILE_TABLE };
ClientTable stored_tables[2];
int table_in_use = OWN_TABLE;

void use_table(int which) {
    if (which == table_in_use) return;
    stored_tables[table_in_use] = client_table;
    client_table = stored_tables[which];
    if (!client_table.file_base) client_table.state = &client_table.own_state;
    table_in_use = which;
}
void use_own_table(const benchmark::State&) { use_table(OWN_TABLE); }
void use_file_table(const benchmark::State&) { use_table(FILE_TABLE); }

void attach_file_table() {
    const char* named = getenv("QUILL_BENCH_TABLE_FILE");
    const std::string path = named && named[0] ? named : folder + "clients.tab";
    ClientTable file_table{};
    if (!client_table_attach_file(&file_table, path.c_str(), CLIENT_SLOT_COUNT, client_table.idle_ms)) {
        fprintf(stderr, "cannot attach the table file %s (see %sBastiel.log)\n", path.c_str(), folder.c_str());
        exit(1);
    }
    stored_tables[FILE_TABLE] = file_table;
    use_table(FILE_TABLE);
    fill_known_clients();
    use_table(OWN_TABLE);
}

void start_filter_with_known_clients() {
    char pattern[] = "/tmp/quill-screening-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        exit(1);
    }
    folder = std::string(pattern) + "/";
    write_text(folder + "system.ini", SYSTEM_INI);
    write_text(folder + "cc.txt",
               "http://www.example.com/news/list.asp,0\n"
               "http://www.example.com/login.asp,500\n");
    write_text(folder + "injection.txt", "and\nor\nunion\nselect\ninsert\ndelete\nupdate\ndrop\nexec\n'\n--\n");
    filter_start(folder.c_str());
    fill_known_clients();
    attach_file_table();
}

// `clients`: how many of the known clients the requests cycle through. All of
// them is the figure that counts; a few thousand keeps the table's touched
// part in the cache and shows what the pass costs without memory stalls.
void run_screening(benchmark::State& state, const char* url, const char* referer,
                   int clients = KNOWN_CLIENTS) {
    FakeConnection c;
    connection_init(&c, url, referer);
    // Threads start at different clients; each walks the table in steps of a
    // large prime, so consecutive requests touch unrelated chains.
    int at = state.thread_index() * 104729 % clients;
    char address[32];
    DWORD refused = 0;
    for (auto _ : state) {
        client_address(at, address);
        DWORD status = screen(&c, address);
        refused |= status != SF_STATUS_REQ_NEXT_NOTIFICATION;
        at = (at + 7919) % clients;
    }
    if (refused || c.request.rewrites) state.SkipWithError("a request was refused: the figure is not the clean path");
    state.SetItemsProcessed(state.iterations());
}

// A page with a query (injection check tokenises it), a Referer from the
// site, a listed URL for the per-URL rule.
void BM_screening_page(benchmark::State& state) {
    run_screening(state, "/news/list.asp?id=1024&page=3&sort=date+desc", "http://www.example.com/index.htm");
}
BENCHMARK(BM_screening_page)->Setup(use_own_table)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_screening_page)->Name("BM_screening_page_file")->Setup(use_file_table)->Threads(1)->Threads(8)->UseRealTime();

// A protected file fetched from a page of the site: the hotlink check splits
// the Referer and compares its host.
void BM_screening_image(benchmark::State& state) {
    run_screening(state, "/images/photo.jpg", "http://www.example.com:80/gallery/index.htm");
}
BENCHMARK(BM_screening_image)->Setup(use_own_table)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_screening_image)->Name("BM_screening_image_file")->Setup(use_file_table)->Threads(1)->Threads(8)->UseRealTime();

// The page request again, cycling through only 4,096 of the known clients.
void BM_screening_page_cached_clients(benchmark::State& state) {
    run_screening(state, "/news/list.asp?id=1024&page=3&sort=date+desc", "http://www.example.com/index.htm",
                  4096);
}
BENCHMARK(BM_screening_page_cached_clients)->Setup(use_own_table)->Threads(1)->UseRealTime();
BENCHMARK(BM_screening_page_cached_clients)
    ->Name("BM_screening_page_cached_clients_file")
    ->Setup(use_file_table)
    ->Threads(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    start_filter_with_known_clients();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    use_table(OWN_TABLE);
    client_table_destroy(&stored_tables[FILE_TABLE]);
    filter_stop();
    std::filesystem::remove_all(folder);
    return 0;
}
