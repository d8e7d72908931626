#include "host/static_site.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <vector>

#include "host/byte_ranges.h"
#include "host/media_types.h"
#include "host/revalidation.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Files kept open per root, and how long an entry is trusted before its path
// is resolved again (a file replaced under its name is seen after this).
constexpr size_t OPEN_FILE_CACHE_ENTRIES = 64;
constexpr auto OPEN_FILE_CACHE_VALID = std::chrono::seconds(2);

// Symbolic links followed in one resolution, as the kernel's own limit.
constexpr int MAX_LINKS = 40;

constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Set once openat2 turns out to be missing (older kernels, some sandboxes).
std::atomic<bool> openat2_missing{false};

struct CachedFile {
    std::string key;  // the decoded path below the root
    std::shared_ptr<const SiteFile> file;
    std::string physical_path;
    Clock::time_point opened;
};

// A site root: its descriptor, open for the life of the process, and its
// cache of open files (guarded by `lock`).
struct OpenRoot {
    std::string path;
    int fd = -1;
    std::mutex lock;
    std::vector<CachedFile> cache;
};

OpenRoot* open_root(const fs::path& root) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<OpenRoot>> roots;
    std::lock_guard<std::mutex> hold(lock);
    for (auto& known : roots)
        if (known->path == root.native()) return known.get();
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    roots.push_back(std::make_unique<OpenRoot>());
    roots.back()->path = root.native();
    roots.back()->fd = fd;
    return roots.back().get();
}

// The parts of a '/'-separated path, in order, in front of `parts`.
void prepend_parts(std::deque<std::string>& parts, std::string_view path) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        found.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

// True when an absolute link target names the root or something below it.
bool names_inside_root(std::string_view target, std::string_view root) {
    if (root == "/") return true;
    if (target.substr(0, root.size()) != root) return false;
    return target.size() == root.size() || target[root.size()] == '/';
}

// Resolves `relative` one component at a time, each opened with O_NOFOLLOW
// relative to the folder before it. A symbolic link is read and its target
// walked in its place: a relative one from the folder that holds it, an
// absolute one from the root when it names a place inside it. ".." never
// climbs above the root. Nothing is resolved by name from "/".
int walk_below_root(int root_fd, const std::string& root_path, std::string_view relative, int& error) {
    std::vector<int> folders;  // descriptors of the folders entered, the root not counted
    auto here = [&] { return folders.empty() ? root_fd : folders.back(); };
    auto leave = [&](size_t keep) {
        while (folders.size() > keep) {
            ::close(folders.back());
            folders.pop_back();
        }
    };
    auto fail = [&](int code) {
        leave(0);
        error = code;
        return -1;
    };
    std::deque<std::string> parts;
    prepend_parts(parts, relative);
    int links = 0;
    while (!parts.empty()) {
        std::string name = std::move(parts.front());
        parts.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (folders.empty()) return fail(EXDEV);
            leave(folders.size() - 1);
            continue;
        }
        int fd = ::openat(here(), name.c_str(), OPEN_FLAGS | O_NOFOLLOW);
        if (fd < 0 && errno == ELOOP) {
            // O_NOFOLLOW met a symbolic link.
            char target[PATH_MAX];
            ssize_t n = ::readlinkat(here(), name.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<size_t>(n) == sizeof target || ++links > MAX_LINKS) return fail(ELOOP);
            std::string_view link(target, static_cast<size_t>(n));
            if (link.front() == '/') {
                if (!names_inside_root(link, root_path)) return fail(EXDEV);
                link.remove_prefix(root_path == "/" ? 0 : root_path.size());
                leave(0);
            }
            prepend_parts(parts, link);
            continue;
        }
        if (fd < 0) return fail(errno);
        folders.push_back(fd);
    }
    if (folders.empty()) {
        int fd = ::openat(root_fd, ".", OPEN_FLAGS | O_DIRECTORY);
        if (fd < 0) error = errno;
        return fd;
    }
    int fd = folders.back();
    folders.pop_back();
    leave(0);
    return fd;
}

// Fills `block` up to `capacity` from `offset` unless the file ends first;
// -1 on error.
long read_block_at(int fd, char* block, size_t capacity, unsigned long long offset) {
    size_t got = 0;
    while (got < capacity) {
        ssize_t n = ::pread(fd, block + got, capacity - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

// Opens what `relative` names below the root as a file to serve: a regular
// file, or a folder's index.htm or index.html. 0 with `file` and the
// physical path's tail set, else the status that refuses it.
unsigned open_site_file(OpenRoot& root, const std::string& relative, std::shared_ptr<SiteFile>& file,
                        std::string& served_name) {
    int error = 0;
    auto status_of = [](int code) -> unsigned {
        return (code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG) ? 404 : 403;
    };
    int fd = open_below_root(root.fd, root.path, relative, ResolveMode::kernel_first, error);
    if (fd < 0) return status_of(error);
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (ok && S_ISDIR(info.st_mode)) {
        ::close(fd);
        // A folder without a default document is not listed.
        for (const char* index : {"index.htm", "index.html"}) {
            std::string inner = relative.empty() ? index : relative + "/" + index;
            fd = open_below_root(root.fd, root.path, inner, ResolveMode::kernel_first, error);
            if (fd < 0) continue;
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
                served_name = index;
                break;
            }
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) return 403;
        ok = true;
    }
    if (!ok || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return 403;  // a FIFO, a device or a socket is not served
    }
    file = std::make_shared<SiteFile>();
    file->fd = fd;
    file->size = static_cast<unsigned long long>(info.st_size);
    return 0;
}

}  // namespace

SiteFile::~SiteFile() {
    if (fd >= 0) ::close(fd);
}

int open_below_root(int root_fd, const std::string& root_path, std::string_view relative,
                    ResolveMode mode, int& error) {
    if (mode == ResolveMode::kernel_first && !openat2_missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = OPEN_FLAGS;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        std::string path = relative.empty() ? std::string(".") : std::string(relative);
        long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EXDEV: a link leads out, or is absolute (which RESOLVE_BENEATH
        // refuses whatever it names); ELOOP and EAGAIN: a loop, a magic link
        // or a rename under way. The walk decides each of these itself.
        if (errno == ENOSYS || errno == E2BIG || errno == EINVAL || errno == EPERM)
            openat2_missing.store(true, std::memory_order_relaxed);
        else if (errno != EXDEV && errno != ELOOP && errno != EAGAIN) {
            error = errno;
            return -1;
        }
    }
    return walk_below_root(root_fd, root_path, relative, error);
}

namespace {

// The place below the root of a decoded path that is already in normal form
// ('/' first, no empty, "." or ".." component, a final '/' aside), the form
// of nearly every request: the path without its slashes at either end. Empty
// when the path needs the general treatment.
std::string_view plain_relative(std::string_view decoded) {
    std::string_view rest = decoded.substr(1);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return {};
    for (size_t start = 0; start <= rest.size();) {
        size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view part = rest.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return {};
        start = slash + 1;
    }
    return rest;
}

// The cached mapping of `relative` while it is trusted.
bool cached_mapping(OpenRoot& site, std::string_view relative, Clock::time_point now, SiteMapping& mapping) {
    std::lock_guard<std::mutex> hold(site.lock);
    for (const CachedFile& entry : site.cache) {
        if (entry.key != relative || now - entry.opened >= OPEN_FILE_CACHE_VALID) continue;
        mapping.file = entry.file;
        mapping.physical_path = entry.physical_path;
        return true;
    }
    return false;
}

}  // namespace

SiteMapping map_url_to_site(const fs::path& root, std::string_view url_path) {
    SiteMapping mapping;
    std::string decoded;
    if (url_path.empty() || url_path[0] != '/' || !percent_decode_path(url_path, decoded)) {
        mapping.status = 400;
        mapping.physical_path = root.string();
        return mapping;
    }
    // A file served moments ago is found without building paths.
    if (std::string_view plain = plain_relative(decoded); !plain.empty()) {
        if (OpenRoot* site = open_root(root); site && cached_mapping(*site, plain, Clock::now(), mapping))
            return mapping;
    }
    // Lexically normal and below the root: ".." that would climb out is
    // refused here, before anything is opened.
    fs::path relative_path = fs::path(decoded).relative_path().lexically_normal();
    std::string relative = relative_path.native();
    if (relative == ".") relative.clear();
    if (!relative.empty() && relative.back() == '/') relative.pop_back();
    fs::path joined = (root / relative_path).lexically_normal();
    mapping.physical_path = joined.string();
    if (relative == ".." || relative.rfind("../", 0) == 0) {
        mapping.status = 403;
        return mapping;
    }
    OpenRoot* site = open_root(root);
    if (!site) {
        mapping.status = 403;
        return mapping;
    }

    auto now = Clock::now();
    if (cached_mapping(*site, relative, now, mapping)) return mapping;

    std::shared_ptr<SiteFile> file;
    std::string index;
    if (unsigned refusal = open_site_file(*site, relative, file, index)) {
        mapping.status = refusal;
        return mapping;
    }
    if (!index.empty()) mapping.physical_path = (joined / index).string();
    file->content_type = media_type_of(mapping.physical_path);
    mapping.file = file;

    std::lock_guard<std::mutex> hold(site->lock);
    auto& cache = site->cache;
    cache.erase(std::remove_if(cache.begin(), cache.end(),
                               [&](const CachedFile& entry) {
                                   return entry.key == relative || now - entry.opened >= OPEN_FILE_CACHE_VALID;
                               }),
                cache.end());
    if (cache.size() >= OPEN_FILE_CACHE_ENTRIES) cache.erase(cache.begin());  // the oldest
    cache.push_back(CachedFile{relative, mapping.file, mapping.physical_path, now});
    return mapping;
}

bool site_file_status(const SiteMapping& mapping, int& fd, struct stat& info) {
    if (mapping.status != 200 || !mapping.file) return false;
    if (::fstat(mapping.file->fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    fd = mapping.file->fd;
    return true;
}

bool site_file_extent(const SiteMapping& mapping, int& fd, unsigned long long& size) {
    struct stat info {};
    if (!site_file_status(mapping, fd, info)) return false;
    size = static_cast<unsigned long long>(info.st_size);
    return true;
}

namespace {

// True when a stage of the filter may change the bytes of a file of
// `content_type` on their way out.
bool filter_rewrites(const Exchange& exchange, std::string_view content_type) {
    return !exchange.route.untouched(content_type);
}

}  // namespace

void serve_site_file(Exchange& exchange, const SiteMapping& mapping, const std::string& method) {
    if (mapping.status != 200) {
        send_error_page(exchange, mapping.status);
        return;
    }
    if (method != "GET" && method != "HEAD") {
        send_error_page(exchange, 405);
        return;
    }
    int fd = -1;
    struct stat info {};
    if (!site_file_status(mapping, fd, info)) {
        send_error_page(exchange, 403);
        return;
    }
    const unsigned long long size = static_cast<unsigned long long>(info.st_size);
    const HeaderList& asked = exchange.request.headers;
    ResponseHead head;
    head.content_type = mapping.file->content_type;
    head.fills_blocks = true;
    const bool rewritten = filter_rewrites(exchange, head.content_type);
    const FileValidators validators = file_validators(info, rewritten ? filter_files_tag() : 0);
    head.extra.emplace_back("ETag", validators.etag);
    if (!validators.last_modified.empty()) head.extra.emplace_back("Last-Modified", validators.last_modified);
    if (!rewritten) head.extra.emplace_back("Accept-Ranges", "bytes");

    // A 304 passes SEND_RESPONSE like any answer; the writer leaves out the
    // fields that describe a body.
    if (client_copy_current(asked, validators)) {
        head.status = 304;
        head.content_length = size;
        send_response(exchange, head, BlockReader([](char*, size_t) -> long { return 0; }), false);
        return;
    }
    ByteRange range;
    if (!rewritten && method == "GET") {
        if (auto field = header_value(asked, "Range"); field && if_range_holds(asked, validators))
            range = parse_byte_range(*field, size);
    }
    if (range.kind == ByteRange::unsatisfiable) {
        ResponseHead refusal;
        refusal.status = 416;
        refusal.content_type = "text/html";
        refusal.extra.emplace_back("Content-Range", content_range_text(range, size));
        send_response(exchange, refusal, error_page_body(416), true);
        return;
    }
    unsigned long long first = 0;
    head.content_length = size;
    if (range.kind == ByteRange::satisfiable) {
        head.status = 206;
        head.extra.emplace_back("Content-Range", content_range_text(range, size));
        first = range.first;
        head.content_length = range.length;
    }
    // No more than the announced length is read: bytes a writer appends
    // meanwhile would run past Content-Length into the next response. The
    // reader holds the open file, so that it may go on reading after this
    // returns (a body sent block by block as the client takes it).
    struct Reading {
        std::shared_ptr<const SiteFile> file;
        unsigned long long end;
        unsigned long long offset;
    };
    BlockReader reader = [r = Reading{mapping.file, first + head.content_length, first}](
                             char* block, size_t capacity) mutable -> long {
        size_t wanted = static_cast<size_t>(std::min<unsigned long long>(capacity, r.end - r.offset));
        long n = read_block_at(r.file->fd, block, wanted, r.offset);
        if (n > 0) r.offset += static_cast<unsigned long long>(n);
        return n;
    };
    head.body_may_wait = true;
    // Where no stage of the filter needs the bytes, they go from the file to
    // the socket; the reader above serves everywhere else (TLS, HTML that the
    // filter may change, controlled downloads).
    FileRange stretch;
    stretch.keep = mapping.file;
    stretch.fd = fd;
    stretch.offset = first;
    stretch.length = head.content_length;
    send_response(exchange, head, reader, method != "HEAD", &stretch);
}
