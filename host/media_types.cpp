/*
 * Maps a file name's last suffix to a media type for responses. builtin_media_types builds a fixed
 * table once. load_media_types copies that table and lays each valid line of a mime.types file
 * over it, always keeping htm and html as text/html. media_type_of loads the system table into a
 * function-local static on its first call, then looks up the lowered suffix there, falling back to
 * application/octet-stream.
 */
#include "host/media_types.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* SYSTEM_TABLE = "/etc/mime.types";

// Lines longer than this in a mime.types file are skipped whole.
constexpr size_t TABLE_LINE_SIZE = 4096;

// Only A to Z are lowered; other bytes pass unchanged, including non-ASCII ones. So lookups ignore
// case only for ASCII letters.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A token of the media type grammar: letters, digits and "!#$&-^_.+".
bool is_type_token(std::string_view text) {
    // The 127-byte cap bounds each half of a type on its own. An empty half, as in "text/" or
    // "/plain", fails here.
    if (text.empty() || text.size() > 127) return false;
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && !std::strchr("!#$&-^_.+", c)) return false;
    }
    return true;
}

bool is_media_type(std::string_view text) {
    // The split is at the first slash, so "a/b/c" puts "b/c" in the subtype, where '/' is not a
    // token byte, and the type is refused.
    size_t slash = text.find('/');
    return slash != std::string_view::npos && is_type_token(text.substr(0, slash)) &&
           is_type_token(text.substr(slash + 1));
}

// A suffix as written in the table: letters, digits, '-', '_', '+', '.'.
bool is_suffix(std::string_view text) {
    // Dots may appear inside, so "tar.gz" is stored as a key. media_type_of only ever looks up the
    // part after the last dot, so such a key is never found.
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && c != '-' && c != '_' && c != '+' && c != '.') return false;
    }
    return true;
}

}  // namespace

const MediaTypeTable& builtin_media_types() {
    static const MediaTypeTable table = {
        {"htm", "text/html"}, {"html", "text/html"}, {"txt", "text/plain"}, {"css", "text/css"},
        {"csv", "text/csv"}, {"md", "text/markdown"}, {"xml", "text/xml"}, {"ics", "text/calendar"},
        {"vtt", "text/vtt"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
        {"json", "application/json"}, {"map", "application/json"}, {"jsonld", "application/ld+json"},
        {"webmanifest", "application/manifest+json"}, {"wasm", "application/wasm"},
        {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"gz", "application/gzip"},
        {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
        {"rar", "application/vnd.rar"}, {"mdb", "application/x-msaccess"},
        {"rss", "application/rss+xml"}, {"atom", "application/atom+xml"},
        {"xhtml", "application/xhtml+xml"}, {"epub", "application/epub+zip"},
        {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"gif", "image/gif"}, {"png", "image/png"}, {"apng", "image/apng"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"webp", "image/webp"}, {"avif", "image/avif"}, {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"}, {"bmp", "image/bmp"}, {"tif", "image/tiff"},
        {"tiff", "image/tiff"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
        {"otf", "font/otf"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
        {"opus", "audio/ogg"}, {"wav", "audio/wav"}, {"flac", "audio/flac"}, {"m4a", "audio/mp4"},
        {"aac", "audio/aac"}, {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"webm", "video/webm"},
        {"ogv", "video/ogg"}, {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
        {"avi", "video/x-msvideo"}, {"ts", "video/mp2t"}, {"m3u8", "application/vnd.apple.mpegurl"},
        {"mpd", "application/dash+xml"},
    };
    return table;
}

MediaTypeTable load_media_types(const char* file) {
    MediaTypeTable table = builtin_media_types();
    FILE* in = file ? std::fopen(file, "r") : nullptr;
    if (!in) return table;
    char line[TABLE_LINE_SIZE];
    bool cut = false;  // the line being read did not fit: its rest is skipped
    while (std::fgets(line, sizeof line, in)) {
        size_t length = std::strlen(line);
        // fgets reads at most 4095 bytes. A read that fills the buffer without reaching a newline
        // is cut. skip carries the cut from the previous read, so every later piece of that line
        // is dropped too, up to and including the piece that ends in '\n'. A 5000-byte line, for
        // example, gives a cut 4095-byte piece, then a skipped 906-byte piece. A last line with no
        // newline at end of file is not cut, since feof is set by then.
        bool whole = length > 0 && line[length - 1] == '\n';
        bool skip = cut;
        cut = !whole && !std::feof(in);
        if (skip || cut) continue;
        std::string_view rest(line, whole ? length - 1 : length);
        // Everything from '#' on is dropped, even in the middle of a word.
        if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
        // Takes the next run of bytes that are not space, tab or CR, and moves rest past it. It
        // returns an empty view once only separators are left, which ends the suffix loop.
        auto next_word = [&]() -> std::string_view {
            size_t start = rest.find_first_not_of(" \t\r");
            if (start == std::string_view::npos) return {};
            size_t end = rest.find_first_of(" \t\r", start);
            if (end == std::string_view::npos) end = rest.size();
            std::string_view word = rest.substr(start, end - start);
            rest = rest.substr(end);
            return word;
        };
        std::string_view type = next_word();
        // A blank line, a line that is only a comment, or a line whose first word is not
        // type/subtype adds nothing.
        if (!is_media_type(type)) continue;
        for (std::string_view suffix = next_word(); !suffix.empty(); suffix = next_word()) {
            // A bad suffix is passed over, but the words after it on the same line are still read.
            if (!is_suffix(suffix)) continue;
            std::string key = lower(suffix);
            if (key == "htm" || key == "html") continue;
            // A later line wins over earlier lines and over the built-in entry. Both key and type
            // are stored lowered, so "Image/PNG PNG" gives png -> image/png.
            table[key] = lower(type);
        }
    }
    std::fclose(in);
    return table;
}

std::string media_type_of(std::string_view file_name) {
    // Built once, on the first call, by a thread-safe static initialisation. Edits to
    // /etc/mime.types after that are not seen by this process.
    static const MediaTypeTable table = load_media_types(SYSTEM_TABLE);
    // Only the base name is used, so a dot in a folder name, as in "a.b/readme", gives no suffix.
    size_t slash = file_name.rfind('/');
    std::string_view name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A name with no dot, or one ending in a dot like "file.", is unknown. A leading dot still
    // counts: ".htaccess" looks up "htaccess".
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
    // For example, "photo.JPG" looks up "jpg" and gives image/jpeg, and "site.tar.gz" looks up
    // "gz".
    auto found = table.find(lower(name.substr(dot + 1)));
    return found == table.end() ? "application/octet-stream" : found->second;
}
