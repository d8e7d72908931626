// URL and file-name helpers. Texts are bytes; none of these allocates.
#include "common/url_helpers.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text_utils.h"
#include "platform/platform.h"

// ---- file names ----------------------------------------------------------------

constexpr size_t MODULE_NAME_SIZE = 260;

namespace {

void copy_part(char* out, size_t out_size, const char* from, size_t length) {
    if (!out || out_size == 0) return;
    copy_bytes_as_text(out, out_size, from, length);
}

}  // namespace

namespace {

// split_file_path over the first `length` bytes of `path`.
void split_file_path_span(const char* path, size_t length, char* drive, size_t drive_size,
                          char* dir, size_t dir_size, char* name, size_t name_size, char* ext,
                          size_t ext_size) {
    size_t start = 0;
    if (length >= 2 && path[1] == ':') start = 2;
    copy_part(drive, drive_size, path, start);

    // One pass, stepping over the system's double-byte characters whole:
    // remember where the last separator ends and where the last dot stands.
    size_t name_start = start;
    size_t last_dot = static_cast<size_t>(-1);
    size_t i = start;
    const unsigned char* lead_bytes = platform_lead_byte_flags();
    while (i < length) {
        unsigned char byte = static_cast<unsigned char>(path[i]);
        if (lead_bytes[byte]) {
            i += i + 1 < length ? 2 : 1;
            continue;
        }
        if (byte == '\\' || byte == '/') {
            name_start = i + 1;
        } else if (byte == '.') {
            last_dot = i;
        }
        ++i;
    }
    size_t end = i;
    // A dot before the last separator belongs to a folder, not to the name.
    if (last_dot != static_cast<size_t>(-1) && last_dot < name_start) last_dot = static_cast<size_t>(-1);
    size_t name_end = last_dot == static_cast<size_t>(-1) ? end : last_dot;

    copy_part(dir, dir_size, path + start, name_start - start);
    copy_part(name, name_size, path + name_start, name_end - name_start);
    copy_part(ext, ext_size, path + name_end, end - name_end);
}

// Where the file name of `path` (its first `length` bytes) begins: after the
// drive and the last separator, double-byte characters stepped over whole.
size_t file_name_start(const char* path, size_t length) {
    size_t start = length >= 2 && path[1] == ':' ? 2 : 0;
    const unsigned char* lead_bytes = platform_lead_byte_flags();
    size_t name_start = start;
    for (size_t i = start; i < length;) {
        unsigned char byte = static_cast<unsigned char>(path[i]);
        if (lead_bytes[byte]) {
            i += i + 1 < length ? 2 : 1;
            continue;
        }
        if (byte == '\\' || byte == '/') name_start = i + 1;
        ++i;
    }
    return name_start;
}

}  // namespace

void split_file_path(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size,
                     char* name, size_t name_size, char* ext, size_t ext_size) {
    split_file_path_span(path, strlen(path), drive, drive_size, dir, dir_size, name, name_size, ext,
                         ext_size);
}

int opened_file_suffix_of(const char* path, char suffix[FILE_SUFFIX_SIZE]) {
    size_t length = strlen(path);
    if (!platform_windows_file_names()) {
        split_file_path_span(path, length, nullptr, 0, nullptr, 0, nullptr, 0, suffix,
                             FILE_SUFFIX_SIZE);
        return 0;
    }
    // Windows opens "a.mdb.", "a.mdb " and "a.mdb. ." as "a.mdb".
    while (length > 0 && (path[length - 1] == '.' || path[length - 1] == ' ')) --length;
    const size_t name_start = file_name_start(path, length);
    // "a.mdb::$DATA" and "x.txt:a.mdb" open a stream of a file: the text
    // after the dot says nothing of what is read.
    const unsigned char* lead_bytes = platform_lead_byte_flags();
    for (size_t i = name_start; i < length;) {
        unsigned char byte = static_cast<unsigned char>(path[i]);
        if (byte == ':') {
            suffix[0] = 0;
            return -1;
        }
        i += lead_bytes[byte] && i + 1 < length ? 2 : 1;
    }
    split_file_path_span(path, length, nullptr, 0, nullptr, 0, nullptr, 0, suffix, FILE_SUFFIX_SIZE);
    return 0;
}

int module_folder_of(const char* module_file, char* folder, size_t folder_size) {
    if (!folder || folder_size == 0) return 0;
    folder[0] = 0;
    if (!module_file || !module_file[0]) return 0;
    char drive[MODULE_NAME_SIZE];
    char dir[MODULE_NAME_SIZE];
    split_file_path(module_file, drive, sizeof drive, dir, sizeof dir, nullptr, 0, nullptr, 0);
    int written = snprintf(folder, folder_size, "%s%s", drive, dir);
    if (written < 0 || static_cast<size_t>(written) >= folder_size) {
        folder[0] = 0;
        return 0;
    }
    return 1;
}

void file_suffix_of(const char* path, char suffix[FILE_SUFFIX_SIZE]) {
    split_file_path(path, nullptr, 0, nullptr, 0, nullptr, 0, suffix, FILE_SUFFIX_SIZE);
}

// ---- URLs ----------------------------------------------------------------------

namespace {

UrlErrorSink url_error_sink = nullptr;

}  // namespace

void set_url_error_sink(UrlErrorSink sink) { url_error_sink = sink; }

constexpr size_t URL_ERROR_MESSAGE_SIZE = 10240;

void split_url_query(const char* url, char* base, size_t base_size, char* query,
                     size_t query_size) {
    const char* mark = strchr(url, '?');
    if (!mark) {
        copy_text(base, base_size, url);
        copy_text(query, query_size, "");
        return;
    }
    copy_bytes_as_text(base, base_size, url, static_cast<size_t>(mark - url));
    copy_text(query, query_size, mark + 1);
}

// Length of a leading "http://" or "https://" (any case), or 0. https pages
// send https Referers and list https URLs: both schemes split alike.
size_t http_scheme_length(const char* text) {
    // Letters compared with bit 5 set: only 'H' and 'h' give 'h', and so on.
    const auto letter = [](char c, char lower) { return (c | 0x20) == lower; };
    if (!letter(text[0], 'h') || !letter(text[1], 't') || !letter(text[2], 't') || !letter(text[3], 'p')) {
        return 0;
    }
    size_t at = 4;
    if (letter(text[at], 's')) ++at;
    return text[at] == ':' && text[at + 1] == '/' && text[at + 2] == '/' ? at + 3 : 0;
}

int split_http_url(const char* text, char* host, size_t host_size, char* rest, size_t rest_size) {
    size_t scheme_length = http_scheme_length(text);
    if (scheme_length == 0) {
        copy_text(host, host_size, "");
        copy_text(rest, rest_size, "");
        if (url_error_sink) {
            // The text is client data: it goes in as an argument, never as the format.
            char message[URL_ERROR_MESSAGE_SIZE];
            snprintf(message, sizeof message, "SplitPath() is error:path=%s", text);
            url_error_sink(message);
        }
        return 0;
    }
    const char* after = text + scheme_length;
    // A '/' anywhere wins over an earlier '?'.
    const char* separator = strchr(after, '/');
    if (!separator) separator = strchr(after, '?');
    if (separator) {
        copy_bytes_as_text(host, host_size, after, static_cast<size_t>(separator - after));
        copy_text(rest, rest_size, separator);
        return 1;
    }
    size_t length = strlen(after);
    if (length > 0 && after[length - 1] == '#') {
        copy_bytes_as_text(host, host_size, after, length - 1);
        copy_text(rest, rest_size, "#");
        return 1;
    }
    copy_text(host, host_size, after);
    copy_text(rest, rest_size, "/");
    return 1;
}

namespace {

// Length of an "http://host" or "https://host" prefix (any case) of a
// request target in absolute form, or 0: the server serves the path after it.
size_t absolute_form_prefix(const char* path) {
    size_t scheme = http_scheme_length(path);
    if (scheme == 0) return 0;
    const char* slash = strchr(path + scheme, '/');
    return slash ? static_cast<size_t>(slash - path) : strlen(path);
}

// Reads the next byte of a path with its percent escapes decoded; an
// escape that is not two hexadecimal digits, or that stands for a zero byte,
// is read as it is written. Returns 0 at the end.
int next_decoded(const char** at, char* byte) {
    const char* p = *at;
    if (!*p) return 0;
    int value = p[0] == '%' && p[1] && p[2] ? hex_pair_value(p[1], p[2]) : -1;
    *byte = value > 0 ? static_cast<char>(value) : *p;
    *at = p + (value > 0 ? 3 : 1);
    return 1;
}

}  // namespace

void served_path_of(const char* path, char* out, size_t out_size) {
    if (!out || out_size == 0) return;
    out[0] = 0;
    if (!path[0]) return;
    const char* at = path + absolute_form_prefix(path);
    const int windows = platform_windows_file_names();
    const unsigned char* lead_bytes = platform_lead_byte_flags();
    size_t used = 0;  // bytes in out, always below out_size
    int ends_as_folder = 0;
    int trail_next = 0;  // the next byte is the second of a double-byte character
    char byte = 0;
    // '/' always separates; on Windows '\' does too, unless it is the second
    // byte of a double-byte character (it is one of the code page's).
    auto separates = [&] { return byte == '/' || (windows && byte == '\\' && !trail_next); };
    int more = next_decoded(&at, &byte);
    while (more) {
        if (separates()) {
            ends_as_folder = 1;
            more = next_decoded(&at, &byte);
            continue;
        }
        // One segment, decoded into out after its '/', then looked at whole:
        // "." is dropped, ".." takes itself and the segment before it back.
        // An empty segment (from "//") never gets here: the slashes merge.
        if (used + 1 >= out_size) break;
        size_t segment = used;
        out[used++] = '/';
        trail_next = 0;
        while (more && !separates()) {
            if (used + 1 < out_size) out[used++] = byte;
            trail_next = trail_next ? 0 : lead_bytes[static_cast<unsigned char>(byte)];
            more = next_decoded(&at, &byte);
        }
        trail_next = 0;
        // Windows reads ".. " as "..": trailing blanks go before the look.
        while (windows && used > segment + 1 && out[used - 1] == ' ') --used;
        const char* text = out + segment + 1;
        size_t length = used - segment - 1;
        ends_as_folder = 0;
        if (length == 1 && text[0] == '.') {
            used = segment;
            ends_as_folder = 1;
        } else if (length == 2 && text[0] == '.' && text[1] == '.') {
            used = segment;
            while (used > 0 && out[used - 1] != '/') --used;
            if (used > 0) --used;  // the '/' that opened that segment
            ends_as_folder = 1;
        } else if (windows) {
            // Windows opens "logo.gif." and "logo.gif " as "logo.gif".
            while (used > segment + 1 && (out[used - 1] == '.' || out[used - 1] == ' ')) --used;
            if (used == segment + 1) {
                used = segment;
                ends_as_folder = 1;
            }
        }
    }
    // The root, and a folder (a path ending in '/', "." or ".."), end in '/'.
    if ((used == 0 || ends_as_folder) && used + 1 < out_size) out[used++] = '/';
    out[used] = 0;
}

void split_host_port(char* host, int* port) {
    char* colon = strchr(host, ':');
    if (!colon) {
        *port = 80;
        return;
    }
    *colon = 0;
    // "%i" rules: white space, sign, 0x for hexadecimal, 0 for octal.
    const char* digits = colon + 1;
    char* end = nullptr;
    long value = strtol(digits, &end, 0);
    if (end == digits) return;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    *port = static_cast<int>(value);
}

// ---- bytes ---------------------------------------------------------------------

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int hex_pair_value(char first, char second) {
    int high = hex_digit_value(first);
    if (high < 0) return -1;
    int low = hex_digit_value(second);
    if (low < 0) return -1;
    return high * 16 + low;
}
