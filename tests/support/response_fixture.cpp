/*
 * Drives the linked filter's SEND_RESPONSE and SEND_RAW_DATA handlers on one connection of a
 * FilterTestServer, and lets a test read and set the headers, URL and allocation settings of that
 * connection. Each handler call points the connection's effects at effects_ only while the call
 * lasts, so callback records go into the fixture. Header names are matched without regard to case,
 * with any trailing colon removed.
 */
#include "tests/support/response_fixture.h"

#include <cctype>
#include <cstring>

#include "filter/filter_handlers.h"
#include "tests/support/linked_modules.h"

namespace {

// "Content-Type:" becomes "Content-Type"; a name without a colon comes back unchanged.
std::string bare_header_name(const std::string& name) {
    return !name.empty() && name.back() == ':' ? name.substr(0, name.size() - 1) : name;
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// The initializers follow declaration order: server_ exists before connection_ is opened on it,
// and pfc refers into that connection. The request is begun before pFilterContext is pointed at
// the fixture's own record.
FakeResponseHost::FakeResponseHost()
    : server_(linked_scenario_modules().filter),
      connection_(server_.open_connection("10.0.0.1", 1025, false)),
      pfc(connection_->context),
      response(FilterTestServer::response_record(200)) {
    server_.begin_request(connection_, FilterRequest{});
    pfc.pFilterContext = &context;
}

void FakeResponseHost::set_url(const std::string& url) { connection_->url = url; }

// A header that is already present is replaced in place, so each name keeps one line and its
// position; a new header is stored without its colon.
void FakeResponseHost::set_header(const std::string& name, const std::string& value) {
    std::string bare = bare_header_name(name);
    for (HeaderLine& header : connection_->response_headers) {
        if (same_name(header.name, bare)) {
            header.value = value;
            return;
        }
    }
    connection_->response_headers.push_back({bare, value});
}

std::string FakeResponseHost::header(const std::string& name) const {
    std::string bare = bare_header_name(name);
    for (const HeaderLine& header : connection_->response_headers)
        if (same_name(header.name, bare)) return header.value;
    return "";
}

// rfind at position 0 tests for a prefix, so only the AddHeader records are kept.
std::vector<std::string> FakeResponseHost::added() const {
    std::vector<std::string> lines;
    for (const std::string& line : effects_)
        if (line.rfind("add-header ", 0) == 0) lines.push_back(line);
    return lines;
}

// Only the values 1 (failing) and 0 (not failing) are stored.
void FakeResponseHost::set_alloc_fails(bool fails) { connection_->request.alloc_fail_from = fails ? 1 : 0; }

int FakeResponseHost::alloc_calls() const { return connection_->alloc_count; }

DWORD FakeResponseHost::send_response() {
    connection_->effects = &effects_;
    DWORD status = rewrite_response_headers(&pfc, &response);
    connection_->effects = nullptr;
    return status;
}

std::string FakeResponseHost::send_raw(const std::string& bytes, HTTP_FILTER_RAW_DATA* seen) {
    // An empty chunk still gets a one-byte block, so pvInData has a real address. The block stays
    // in chunks_ until the fixture is destroyed, so the pointer remains valid after send_raw
    // returns.
    chunks_.emplace_back(new char[bytes.size() ? bytes.size() : 1]);
    memcpy(chunks_.back().get(), bytes.data(), bytes.size());
    HTTP_FILTER_RAW_DATA raw{};
    raw.pvInData = chunks_.back().get();
    raw.cbInData = static_cast<DWORD>(bytes.size());
    raw.cbInBuffer = static_cast<DWORD>(bytes.size());
    connection_->effects = &effects_;
    on_send_raw_data(&pfc, &raw);
    connection_->effects = nullptr;
    if (seen) *seen = raw;
    // The result is read from raw after the call, not from `bytes`, because the handler can change
    // pvInData and cbInData.
    return std::string(static_cast<const char*>(raw.pvInData), raw.cbInData);
}

std::string FakeResponseHost::send_in_chunks(const std::string& bytes, size_t size) {
    std::string out;
    // For example, 10 bytes with a size of 4 go out as chunks of 4, 4 and 2, and the outputs are
    // joined in that order.
    for (size_t at = 0; at < bytes.size(); at += size) out += send_raw(bytes.substr(at, size));
    return out;
}
