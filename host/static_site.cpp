#include "static_site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when `path` is `root` itself or lies below it. Both are canonical, so
// neither has a trailing separator (except the root "/" itself) or a "."
// or ".." part, and a byte comparison decides.
bool inside_root(const fs::path& root, const fs::path& path) {
    const std::string& r = root.native();
    const std::string& p = path.native();
    if (p.compare(0, r.size(), r) != 0) return false;
    return p.size() == r.size() || r.back() == '/' || p[r.size()] == '/';
}

// 'd' folder, 'f' regular file, 'o' something else, 0 missing or unreadable.
char kind_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    if (S_ISDIR(info.st_mode)) return 'd';
    if (S_ISREG(info.st_mode)) return 'f';
    return 'o';
}

// Resolves symbolic links of the part that exists, and tells the kind of what
// `resolved` names (0: missing); false when it leaves the root. realpath()
// resolves a path that exists (the usual case) at the cost of one readlink()
// per component; a missing one goes through weakly_canonical for the part
// that exists.
bool resolve_inside(const fs::path& root, const fs::path& candidate, fs::path& resolved, char& kind) {
    char real[PATH_MAX];
    if (::realpath(candidate.c_str(), real)) {
        resolved = real;
    } else {
        std::error_code ec;
        resolved = fs::weakly_canonical(candidate, ec);
        if (ec) return false;
    }
    if (!inside_root(root, resolved)) return false;
    kind = kind_of(resolved);
    return true;
}

// An open file descriptor, closed when it goes out of scope.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Fills `block` up to `capacity` unless the file ends first; -1 on error.
long read_block(int fd, char* block, size_t capacity) {
    size_t got = 0;
    while (got < capacity) {
        ssize_t n = ::read(fd, block + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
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
    char kind = 0;
    if (!resolve_inside(root, joined, resolved, kind)) {
        mapping.status = 403;
        return mapping;
    }
    if (kind == 0) {
        mapping.status = 404;
        return mapping;
    }
    if (kind == 'd') {
        mapping.status = 403;  // a folder without a default document is not listed
        for (const char* name : {"index.htm", "index.html"}) {
            fs::path index;
            char index_kind = 0;
            if (!resolve_inside(root, resolved / name, index, index_kind) || index_kind != 'f') continue;
            mapping.status = 200;
            mapping.file = index;
            mapping.physical_path = (joined / name).string();
            break;
        }
        return mapping;
    }
    if (kind != 'f') {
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
    // Non-blocking so that a FIFO put in the file's place since the mapping
    // cannot hold the thread; such a thing is refused as not a file.
    OpenFile file;
    file.fd = ::open(mapping.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        send_error_page(exchange, 403);
        return;
    }
    ResponseHead head;
    head.content_type = mime_type_of(mapping.file);
    head.content_length = static_cast<unsigned long long>(info.st_size);
    // No more than the announced length is read: bytes a writer appends
    // meanwhile would run past Content-Length into the next response.
    unsigned long long left = head.content_length;
    BlockReader reader = [&](char* block, size_t capacity) -> long {
        size_t wanted = static_cast<size_t>(std::min<unsigned long long>(capacity, left));
        long n = read_block(file.fd, block, wanted);
        if (n > 0) left -= static_cast<unsigned long long>(n);
        return n;
    };
    send_response(exchange, head, reader, method != "HEAD");
}
