// The site-folder back end: maps URLs below the root, never outside it.
//
// Every path is resolved relative to a descriptor of the root opened once,
// never by name from "/": openat2 with RESOLVE_BENEATH where the kernel has
// it, else (and for the symbolic links it refuses on principle: absolute
// ones) a walk one component at a time with O_NOFOLLOW that follows each link
// itself and refuses any that leads out. The file is then known by its open
// descriptor: what is checked is what is served.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "host/request_target.h"
#include "host/response_writer.h"

// A file of the site, open for reading. Shared by the mappings that name it
// and by the cache of open files, so it is read only at explicit offsets
// (pread, sendfile with an offset), never from the descriptor's own position.
struct SiteFile {
    int fd = -1;
    // Its size when it was opened, good enough for choosing how to send it;
    // what is announced is the size at the time it is served.
    unsigned long long size = 0;
    std::string content_type;
    SiteFile() = default;
    SiteFile(const SiteFile&) = delete;
    SiteFile& operator=(const SiteFile&) = delete;
    ~SiteFile();
};

struct SiteMapping {
    unsigned status = 200;  // 200 found; 400 bad path, 403 outside or not a file, 404 missing
    std::shared_ptr<const SiteFile> file;  // the open file to serve when status is 200
    std::string physical_path;  // what URL_MAP is told: the URL's place under the root
};

// How open_below_root resolves: the kernel's RESOLVE_BENEATH first, or the
// component walk alone (what runs where openat2 is missing).
enum class ResolveMode { kernel_first, walk_only };

// Opens `relative` (a path below the root, '/'-separated, no leading '/')
// for reading, non-blocking, below the root open as `root_fd` whose canonical
// name is `root_path`. Symbolic links are followed while they stay inside
// the root. Returns the descriptor, or -1 with `error` set: EXDEV when the
// path leads out of the root, else the errno of the failing call.
int open_below_root(int root_fd, const std::string& root_path, std::string_view relative,
                    ResolveMode mode, int& error);

// Maps the path part of a URL below `root` (canonical, absolute). A path
// percent_decode_path refuses ends as 400; ".." and encoded forms of it, and
// symbolic links that lead out, as 403; a folder
// serves index.htm or index.html. Recently opened files come from a small
// cache of open descriptors.
SiteMapping map_url_to_site(const std::filesystem::path& root, std::string_view url_path);

// For code that sends the file itself (sendfile, writev): the mapped file's
// descriptor and its size now (fstat on the open file). False when the
// mapping found no file or the file is no longer a regular one.
bool site_file_extent(const SiteMapping& mapping, int& fd, unsigned long long& size);

// The same with the file's whole status (size, identity, times).
bool site_file_status(const SiteMapping& mapping, int& fd, struct stat& info);

// Serves `mapping` for GET and HEAD; other methods get 405. A file whose
// bytes no stage of the filter changes is served in a byte range when asked
// (206, or 416 for a range beyond its end) and answers conditional requests
// with 304; see revalidation.h for the validators of each kind of file.
void serve_site_file(Exchange& exchange, const SiteMapping& mapping, const std::string& method);
