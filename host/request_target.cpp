/*
 * Turns a raw request target into one canonical path string. split_target strips an http or https
 * scheme and host and separates the query, percent_decode_path decodes escapes and refuses encoded
 * separators, path_segments resolves "." and "..", and append_escaped encodes again the bytes that
 * cannot stand in a path. canonical_target chains these and turns every refusal into 400.
 * host_field_refusal and transfer_encoding_refusal check the header fields independently of the
 * target.
 */
#include "host/request_target.h"

#include <vector>

namespace {

constexpr unsigned BAD_REQUEST = 400;
constexpr unsigned NOT_IMPLEMENTED = 501;

// Both letter cases count, so "%4a" and "%4A" decode alike; -1 marks a non-hex character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes written as an escape in the canonical path: they cannot stand in a
// path as themselves, or would be read as the end of it.
bool needs_escape(unsigned char c) {
    // Worked: space (0x20) and DEL (0x7F) are escaped and '~' (0x7E) is not; each byte from 0x80
    // up becomes its own %XX, so UTF-8 text comes out as %XX runs.
    return c <= 0x20 || c >= 0x7F || c == '%' || c == '?' || c == '#';
}

// The path of an origin- or absolute-form target, with what follows it
// ("?query", possibly empty) in `rest`. False for every other form.
bool split_target(std::string_view target, std::string_view& path, std::string_view& rest) {
    if (target.empty()) return false;
    // A target not starting with '/' must be an absolute http or https URL, compared
    // case-insensitively; "*" and relative targets fail here.
    if (target[0] != '/') {
        bool absolute = false;
        for (std::string_view scheme : {"http://", "https://"}) {
            if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme))
                continue;
            size_t start = target.find_first_of("/?", scheme.size());
            target = start == std::string_view::npos ? std::string_view() : target.substr(start);
            absolute = true;
            break;
        }
        if (!absolute) return false;
        if (target.empty() || target[0] == '?') {
            path = "/";
            rest = target;
            return true;
        }
    }
    size_t mark = target.find('?');
    path = target.substr(0, mark);
    rest = mark == std::string_view::npos ? std::string_view() : target.substr(mark);
    return true;
}

// Splits a decoded absolute path into its segments with "." and empty ones
// dropped and ".." applied. False when ".." would climb above the root.
bool path_segments(std::string_view decoded, std::vector<std::string_view>& segments) {
    // Starts at 1 to skip the leading '/' that split_target leaves and decoding cannot add.
    // Worked: "/a/./b/../c" gives {a, c}, "//a" gives {a}, and "/../a" fails.
    size_t start = 1;
    while (start <= decoded.size()) {
        size_t slash = decoded.find('/', start);
        if (slash == std::string_view::npos) slash = decoded.size();
        std::string_view segment = decoded.substr(start, slash - start);
        start = slash + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (segments.empty()) return false;
            segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    return true;
}

void append_escaped(std::string& out, std::string_view segment) {
    static const char HEX[] = "0123456789ABCDEF";
    for (char c : segment) {
        auto byte = static_cast<unsigned char>(c);
        if (!needs_escape(byte)) {
            out += c;
            continue;
        }
        out += '%';
        // High nibble then low, with upper-case digits: byte 0xE9 becomes "%E9".
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
}

}  // namespace

bool percent_decode_path(std::string_view path, std::string& out) {
    out.clear();
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        // An escape needs two characters after '%': "%4" at the end of the path fails.
        if (i + 2 >= path.size()) return false;
        int high = hex_digit(path[i + 1]);
        int low = hex_digit(path[i + 2]);
        if (high < 0 || low < 0) return false;
        char c = static_cast<char>(high * 16 + low);
        // Checked on the decoded byte, so "%2F" and "%5c" fail while a literal '/' passes through
        // untouched.
        if (c == 0 || c == '/' || c == '\\') return false;
        out += c;
        i += 2;
    }
    return true;
}

unsigned canonical_target(std::string_view target, std::string& out) {
    out.clear();
    // '#' is refused anywhere, the query included, before the target is split.
    if (target.find('#') != std::string_view::npos) return BAD_REQUEST;
    std::string_view path, rest;
    if (!split_target(target, path, rest)) return BAD_REQUEST;
    std::string decoded;
    if (!percent_decode_path(path, decoded)) return BAD_REQUEST;
    // The segments are views into decoded, which must outlive them until they are appended.
    std::vector<std::string_view> segments;
    if (!path_segments(decoded, segments)) return BAD_REQUEST;

    // A path that ends in a folder keeps its final slash: "/a/" and "/a/."
    // name the folder, "/a" the entry.
    std::string_view last = std::string_view(decoded).substr(decoded.rfind('/') + 1);
    // last is the text after the decoded path's final '/'. Worked: "/a/b/.." gives segments {a}
    // and last "..", so the result is "/a/".
    bool folder = last.empty() || last == "." || last == "..";
    out.reserve(path.size() + rest.size());
    for (std::string_view segment : segments) {
        out += '/';
        append_escaped(out, segment);
    }
    // An empty segment list yields "/", so "/", "/." and "/a/.." all come out as "/".
    if (segments.empty() || folder) out += '/';
    out += rest;
    return 0;
}

// Field names compare case-insensitively: two "host" fields give 400 in either version, and none
// gives 400 only for HTTP/1.1.
unsigned host_field_refusal(const HeaderList& headers, bool http_1_1) {
    int count = 0;
    for (const auto& field : headers)
        if (iequals(field.first, "Host")) ++count;
    if (count > 1 || (http_1_1 && count == 0)) return BAD_REQUEST;
    return 0;
}

unsigned transfer_encoding_refusal(std::optional<std::string_view> value, bool chunked) {
    if (!value) return 0;
    if (!chunked) return BAD_REQUEST;
    // Splits on commas, trims spaces and tabs and skips empty items; any coding other than chunked
    // gives 501. Worked: "gzip, chunked" gives 501 and " chunked ," gives 0.
    for (size_t start = 0; start <= value->size();) {
        size_t comma = value->find(',', start);
        if (comma == std::string_view::npos) comma = value->size();
        std::string_view coding = value->substr(start, comma - start);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!coding.empty() && !iequals(coding, "chunked")) return NOT_IMPLEMENTED;
        start = comma + 1;
    }
    return 0;
}
