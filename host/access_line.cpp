#include "host/access_line.h"

#include <cstdio>

#include "filter/request_values.h"

namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";
constexpr char HEX_LOWER[] = "0123456789abcdef";
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A byte of a quoted combined field that is written as \xHH: what nginx
// escapes in its log (the quote and backslash, control bytes, DEL and
// everything above ASCII), so that a field cannot end early, break the line
// or carry terminal controls.
bool escaped_in_combined(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f; }

void append_combined_text(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (!escaped_in_combined(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\x";
        out += HEX_UPPER[c >> 4];
        out += HEX_UPPER[c & 15];
    }
}

// A field that may be absent or empty: "-" then, as web servers write it.
void append_combined_field(std::string& out, std::string_view text) {
    if (text.empty())
        out += '-';
    else
        append_combined_text(out, text);
}

// Length of the well-formed UTF-8 sequence at the start of `text` (shortest
// form, no surrogates, at most U+10FFFF), or 0 when it is not one.
size_t utf8_sequence(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    if (lead < 0xc2 || lead > 0xf4 || text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xc0) != 0x80) return 0;
    unsigned char second = byte(1);
    if (lead == 0xe0 && second < 0xa0) return 0;  // overlong
    if (lead == 0xed && second > 0x9f) return 0;  // surrogate
    if (lead == 0xf0 && second < 0x90) return 0;  // overlong
    if (lead == 0xf4 && second > 0x8f) return 0;  // past U+10FFFF
    return length;
}

// A JSON string. Valid UTF-8 is kept as it is; '"' and '\' are escaped,
// control bytes and DEL written \u00HH, and any other byte (not part of a
// well-formed sequence) \u00HH too, so that any bytes give valid JSON.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (size_t length = utf8_sequence(text.substr(i))) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        ++i;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += HEX_LOWER[c >> 4];
            out += HEX_LOWER[c & 15];
        }
    }
    out += '"';
}

// "+0100", "-0530": the offset of the local time.
void append_offset(std::string& out, long utc_offset, bool with_colon) {
    char text[16];
    long minutes = (utc_offset < 0 ? -utc_offset : utc_offset) / 60;
    std::snprintf(text, sizeof text, with_colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", utc_offset < 0 ? '-' : '+',
                  (minutes / 60) % 100, minutes % 60);
    out += text;
}

// The local time of the record: `when` moved by its offset, read as UTC.
std::tm local_parts(const AccessRecord& record) {
    std::tm parts{};
    std::time_t shifted = record.when + record.utc_offset;
    gmtime_r(&shifted, &parts);
    return parts;
}

void append_seconds(std::string& out, double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
    out += text;
}

void append_json_line(std::string& out, const AccessRecord& record) {
    std::tm parts = local_parts(record);
    char when[80];
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    out += "{\"time\":\"";
    out += when;
    append_offset(out, record.utc_offset, true);
    out += "\",\"client\":";
    append_json_string(out, record.client);
    out += ",\"method\":";
    append_json_string(out, record.method);
    out += ",\"target\":";
    append_json_string(out, record.target);
    out += ",\"protocol\":";
    append_json_string(out, record.protocol);
    out += ",\"status\":";
    out += std::to_string(record.status);
    out += ",\"bytes\":";
    out += std::to_string(record.bytes);
    out += ",\"referer\":";
    append_json_string(out, record.referer);
    out += ",\"user_agent\":";
    append_json_string(out, record.user_agent);
    out += ",\"outcome\":\"";
    out += outcome_name(record.outcome);
    out += "\",\"seconds\":";
    append_seconds(out, record.seconds);
    out += "}\n";
}

void append_combined_line(std::string& out, const AccessRecord& record) {
    std::tm parts = local_parts(record);
    char when[80];
    std::snprintf(when, sizeof when, "[%02d/%s/%04d:%02d:%02d:%02d ", parts.tm_mday, MONTHS[parts.tm_mon % 12],
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    append_combined_field(out, record.client);
    out += " - - ";
    out += when;
    append_offset(out, record.utc_offset, false);
    out += "] \"";
    if (record.method.empty()) {
        out += '-';  // no request line could be read
    } else {
        append_combined_text(out, record.method);
        out += ' ';
        append_combined_text(out, record.target);
        out += ' ';
        append_combined_text(out, record.protocol);
    }
    out += "\" ";
    if (record.status) {
        out += std::to_string(record.status);
    } else {
        out += "000";
    }
    out += ' ';
    out += std::to_string(record.bytes);
    out += " \"";
    append_combined_field(out, record.referer);
    out += "\" \"";
    append_combined_field(out, record.user_agent);
    out += "\" ";
    out += outcome_name(record.outcome);
    out += ' ';
    append_seconds(out, record.seconds);
    out += '\n';
}

}  // namespace

void append_access_line(std::string& out, const AccessRecord& record, AccessLogFormat format) {
    if (format == AccessLogFormat::json)
        append_json_line(out, record);
    else
        append_combined_line(out, record);
}

const char* outcome_name(RequestOutcome outcome) {
    switch (outcome) {
    case RequestOutcome::served:
        return "served";
    case RequestOutcome::rewritten:
        return "rewritten";
    case RequestOutcome::ended:
        return "ended";
    case RequestOutcome::refused:
        return "refused";
    }
    return "served";
}

std::string counted_client(const AddressList& trusted, std::string_view peer,
                           const std::optional<std::string>& x_forwarded_for,
                           const std::optional<std::string>& forwarded) {
    std::string as_given(peer);
    if (trusted.count == 0) return as_given;
    IpAddress address;
    if (!parse_ip_address(peer.data(), peer.size(), &address) || !address_list_has(&trusted, &address))
        return as_given;
    int form = x_forwarded_for ? CHAIN_X_FORWARDED_FOR : CHAIN_FORWARDED;
    const std::optional<std::string>& chain = x_forwarded_for ? x_forwarded_for : forwarded;
    IpAddress client = address;
    // The filter reads the field into FORWARDING_CHAIN_SIZE bytes with its
    // zero, up to the first zero byte.
    if (chain && chain->size() >= static_cast<size_t>(FORWARDING_CHAIN_SIZE)) {
        // Too long to read: the filter ends the request and names the peer.
    } else if (chain) {
        size_t length = chain->find('\0');
        if (length == std::string::npos) length = chain->size();
        walk_forwarding_chain(chain->data(), length, form, &trusted, &address, &client);
    } else {
        walk_forwarding_chain("", 0, form, &trusted, &address, &client);
    }
    char text[ADDRESS_TEXT_SIZE];
    format_ip_address(&client, text, sizeof text);
    return text;
}
