#include "static_site.h"

#include <cstring>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when `path` is `root` itself or lies below it. Both are canonical.
bool inside_root(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

// Resolves symbolic links of the part that exists; false when it leaves the root.
bool resolve_inside(const fs::path& root, const fs::path& candidate, fs::path& resolved) {
    std::error_code ec;
    resolved = fs::weakly_canonical(candidate, ec);
    return !ec && inside_root(root, resolved);
}

}  // namespace

bool percent_decode_path(std::string_view path, std::string& out) {
    out.clear();
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return false;
        int high = hex_digit(path[i + 1]);
        int low = hex_digit(path[i + 2]);
        if (high < 0 || low < 0) return false;
        char c = static_cast<char>(high * 16 + low);
        if (c == 0) return false;
        out += c;
        i += 2;
    }
    return true;
}

SiteMapping map_url_to_site(const fs::path& root, std::string_view url_path) {
    SiteMapping mapping;
    std::string decoded;
    if (url_path.empty() || url_path[0] != '/' || !percent_decode_path(url_path, decoded)) {
        mapping.status = 400;
        mapping.physical_path = root.string();
        return mapping;
    }
    std::string relative = decoded.substr(decoded.find_first_not_of('/') == std::string::npos
                                              ? decoded.size()
                                              : decoded.find_first_not_of('/'));
    fs::path joined = (root / relative).lexically_normal();
    mapping.physical_path = joined.string();

    fs::path resolved;
    if (!resolve_inside(root, joined, resolved)) {
        mapping.status = 403;
        return mapping;
    }
    std::error_code ec;
    if (!fs::exists(resolved, ec)) {
        mapping.status = 404;
        return mapping;
    }
    if (fs::is_directory(resolved, ec)) {
        mapping.status = 403;  // a folder without a default document is not listed
        for (const char* name : {"index.htm", "index.html"}) {
            fs::path index;
            if (!resolve_inside(root, resolved / name, index) || !fs::is_regular_file(index, ec))
                continue;
            mapping.status = 200;
            mapping.file = index;
            mapping.physical_path = (joined / name).string();
            break;
        }
        return mapping;
    }
    if (!fs::is_regular_file(resolved, ec)) {
        mapping.status = 403;
        return mapping;
    }
    mapping.file = resolved;
    return mapping;
}

std::string mime_type_of(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".htm", "text/html"},        {".html", "text/html"},
        {".txt", "text/plain"},       {".css", "text/css"},
        {".js", "application/javascript"}, {".json", "application/json"},
        {".xml", "text/xml"},         {".gif", "image/gif"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},      {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},    {".zip", "application/zip"},
        {".rar", "application/x-rar-compressed"}, {".mdb", "application/x-msaccess"},
        {".pdf", "application/pdf"},  {".mp3", "audio/mpeg"},
    };
    std::string suffix = file.extension().string();
    for (char& c : suffix)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto found = types.find(suffix);
    return found == types.end() ? "application/octet-stream" : found->second;
}

void serve_site_file(Exchange& exchange, const SiteMapping& mapping, const std::string& method) {
    if (mapping.status != 200) {
        send_error_page(exchange, mapping.status);
        return;
    }
    if (method != "GET" && method != "HEAD") {
        send_error_page(exchange, 405);
        return;
    }
    std::ifstream file(mapping.file, std::ios::binary);
    std::error_code ec;
    auto size = fs::file_size(mapping.file, ec);
    if (!file || ec) {
        send_error_page(exchange, 403);
        return;
    }
    ResponseHead head;
    head.content_type = mime_type_of(mapping.file);
    head.content_length = size;
    BlockReader reader = [&](char* block, size_t capacity) -> long {
        file.read(block, static_cast<std::streamsize>(capacity));
        if (file.bad()) return -1;
        return static_cast<long>(file.gcount());
    };
    send_response(exchange, head, reader, method != "HEAD");
}
