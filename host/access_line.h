// One line of the access log (--access-log): what it says about a response,
// and how client bytes are written into it.
//
// The combined format, as web servers write it, with two fields after the
// User-Agent that log readers which stop there ignore:
//
//   CLIENT - - [15/Dec/2026:09:41:12 +0000] "GET /a.htm HTTP/1.1" 200 1234 "REFERER" "USER-AGENT" OUTCOME SECONDS
//
// or, with --access-log-format json, one object per line:
//
//   {"time":"2026-12-15T09:41:12+00:00","client":"...","method":"GET","target":"/a.htm",
//    "protocol":"HTTP/1.1","status":200,"bytes":1234,"referer":"...","user_agent":"...",
//    "outcome":"served","seconds":0.001}
//
// Every byte that came from the client (request line, Referer, User-Agent,
// and the address a forwarding field named) is escaped, never copied as it
// came and never used as a format: in the combined line as nginx escapes its
// log, '"', '\', control bytes and bytes from 0x7f up as \xHH; in JSON as a
// JSON string, valid UTF-8 kept and every other byte as \u00HH.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_address.h"
#include "host/metrics.h"

enum class AccessLogFormat { combined, json };

struct AccessRecord {
    std::string_view client;  // as the filter counts it (counted_client)
    std::string_view method;  // empty: no request line was read
    std::string_view target;  // as the client asked it, before any rewrite
    std::string_view protocol;  // "HTTP/1.1"
    std::string_view referer;  // empty: none
    std::string_view user_agent;
    unsigned status = 0;  // 0: nothing was answered (written "000" in the combined line)
    unsigned long long bytes = 0;  // sent for the response, header block included
    RequestOutcome outcome = RequestOutcome::served;
    std::time_t when = 0;  // when the response ended
    long utc_offset = 0;  // seconds east of UTC of the local time at `when`
    double seconds = 0;  // from the request's head to its end
};

// Appends the record's line, with its line feed, to `out`.
void append_access_line(std::string& out, const AccessRecord& record, AccessLogFormat format);

// The outcome as the line names it: served, rewritten (to an error or dummy
// page), ended (by the filter, unanswered), refused (answered by quillhost
// itself: an unreadable or oversized request, a full server).
const char* outcome_name(RequestOutcome outcome);

// The client a request is counted under, as Quillgate finds it: behind a
// peer in `trusted` ($trusted_proxy_list), the address its forwarding chain
// names (X-Forwarded-For, else the for= of Forwarded, each as all its fields
// joined with ", "), walked from the right as the filter walks it; a chain
// too long for the filter to read (it ends that request) leaves the peer.
// Any other peer is the client as REMOTE_ADDR gave it.
std::string counted_client(const AddressList& trusted, std::string_view peer,
                           const std::optional<std::string>& x_forwarded_for,
                           const std::optional<std::string>& forwarded);
