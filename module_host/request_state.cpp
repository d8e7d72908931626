/*
 * Header list helpers and the server variable table that modules read. Header names compare
 * ignoring ASCII case. server_variable turns a requested name into its upper-case, underscore form
 * and answers it from ConnectionInfo and RequestState. copy_to_caller and copy_found_to_caller
 * then write the answer NUL-terminated, reporting the size needed when the caller's buffer is too
 * small.
 */
#include "request_state.h"

#include <algorithm>
#include <cstring>

namespace {

// Only ASCII letters change, whatever the C locale is.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// "X-Forwarded-For" as its variable name "X_FORWARDED_FOR".
std::string variable_form(std::string_view header) {
    // Every '-' becomes '_' and letters go to upper case, so "x-forwarded-for" also becomes
    // "X_FORWARDED_FOR".
    std::string out(header);
    for (char& c : out) c = (c == '-') ? '_' : ascii_upper(c);
    return out;
}

// A bracketed IPv6 literal keeps its brackets: "[::1]:8080" gives "[::1]", and a string without
// ']' comes back whole. Otherwise the cut is at the first colon: "example.org:80" gives
// "example.org".
std::string host_without_port(const std::string& host) {
    if (!host.empty() && host[0] == '[') {
        auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    auto colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // Strings of different length never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Repeated fields are joined in arrival order: "a" then "b" gives "a, b".
std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
    std::optional<std::string> out;
    for (const auto& [field, value] : headers) {
        if (!iequals(field, name)) continue;
        if (out) {
            *out += ", ";
            *out += value;
        } else {
            out = value;
        }
    }
    return out;
}

void header_set(HeaderList& headers, std::string_view name, std::string_view value) {
    // The first field of that name keeps its place and takes the new value. [A:1, B:2, a:3] set A
    // to 9 gives [A:9, B:2].
    auto first = std::find_if(headers.begin(), headers.end(),
                              [&](const auto& field) { return iequals(field.first, name); });
    if (first == headers.end()) {
        headers.emplace_back(std::string(name), std::string(value));
        return;
    }
    first->second = value;
    // The removal starts after `first`, so the kept field survives.
    headers.erase(std::remove_if(first + 1, headers.end(),
                                 [&](const auto& field) { return iequals(field.first, name); }),
                  headers.end());
}

void header_remove(HeaderList& headers, std::string_view name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& field) { return iequals(field.first, name); }),
                  headers.end());
}

// With no '?', find returns npos and the whole target is the path.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view target_query(std::string_view target) {
    auto mark = target.find('?');
    // "/p?" and "/p" both give an empty query.
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::optional<std::string> server_variable(const ConnectionInfo& connection,
                                           const RequestState& request, std::string_view name) {
    // Lookups go by the normalized form, so "http-host" finds HTTP_HOST.
    std::string var = variable_form(name);
    // All three give the same thing: the target's path without its query.
    if (var == "URL" || var == "PATH_INFO" || var == "SCRIPT_NAME")
        return std::string(target_path(request.target));
    if (var == "QUERY_STRING") return std::string(target_query(request.target));
    if (var == "REQUEST_METHOD") return request.method;
    if (var == "REMOTE_ADDR" || var == "REMOTE_HOST") return connection.remote_addr;
    if (var == "REMOTE_PORT") return connection.remote_port;
    if (var == "LOCAL_ADDR") return connection.local_addr;
    if (var == "SERVER_PORT") return connection.local_port;
    if (var == "SERVER_NAME") {
        // The Host header without its port. Without a Host header the local address is used.
        auto host = header_value(request.headers, "Host");
        return host ? host_without_port(*host) : connection.local_addr;
    }
    if (var == "SERVER_PROTOCOL") return request.version;
    if (var == "SERVER_SOFTWARE") return std::string("quillhost");
    if (var == "HTTPS") return std::string(connection.secure ? "on" : "off");
    if (var == "SERVER_PORT_SECURE") return std::string(connection.secure ? "1" : "0");
    // The length of the body actually held, not the Content-Length header.
    if (var == "CONTENT_LENGTH") return std::to_string(request.body.size());
    // An empty string, not nullopt, when the request has no Content-Type.
    if (var == "CONTENT_TYPE") return header_value(request.headers, "Content-Type").value_or("");
    if (var == "PATH_TRANSLATED") return request.physical_path;
    // One line per field in arrival order, such as "HTTP_ACCEPT:text/html\n". Repeated fields are
    // not joined here.
    if (var == "ALL_HTTP") {
        std::string all;
        for (const auto& [field, value] : request.headers)
            all += "HTTP_" + variable_form(field) + ":" + value + "\n";
        return all;
    }
    if (var.rfind("HTTP_", 0) == 0) {
        // The rest of the name is compared with each header in variable form, so X-Forwarded-For
        // answers HTTP_X_FORWARDED_FOR. Matches are joined with ", ", and the result is nullopt
        // when none match.
        std::string wanted = var.substr(5);
        std::optional<std::string> out;
        for (const auto& [field, value] : request.headers) {
            if (variable_form(field) != wanted) continue;
            out = out ? *out + ", " + value : value;
        }
        return out;
    }
    return std::nullopt;
}

bool copy_to_caller(const std::string& value, void* buffer, unsigned* size) {
    // A null size pointer fails without touching the buffer.
    if (!size) return false;
    // "abc" needs 4 bytes: with *size 3, *size becomes 4 and false is returned, so the caller can
    // retry with a larger buffer.
    size_t needed = value.size() + 1;
    if (!buffer || *size < needed) {
        *size = static_cast<unsigned>(needed);
        return false;
    }
    std::memcpy(buffer, value.data(), value.size());
    static_cast<char*>(buffer)[value.size()] = 0;
    *size = static_cast<unsigned>(needed);
    return true;
}

bool copy_found_to_caller(const std::optional<std::string>& value, void* buffer, unsigned* size) {
    if (!value) {
        // A missing value reports size 0. An empty value reports 1, its NUL.
        if (size) *size = 0;
        return false;
    }
    return copy_to_caller(*value, buffer, size);
}
