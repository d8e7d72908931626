// Validators of site files and the conditional requests that use them.
//
// A file whose bytes go out as they are (no stage of the filter can change
// them) has a Last-Modified from its modification time and a strong ETag
// from its identity: inode, size and modification time in nanoseconds. It
// answers If-None-Match and If-Modified-Since with 304 and honours If-Range.
//
// An HTML page that the filter rewrites (advertisement, masked words) goes
// out as the filter makes it, which depends on the file and on what the
// filter loaded: system.ini, the dictionary, the advertisement and the filter
// module itself. Such a page gets an ETag made of the file's identity and a
// tag of those files (see filter_files_tag), so that it changes whenever the
// filtered bytes can, and no Last-Modified: a date cannot tell that the
// dictionary changed. It answers If-None-Match only, and is never sent in
// ranges.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "module_host/request_state.h"

struct FileValidators {
    std::string etag;  // with its quotes
    std::string last_modified;  // an HTTP date; empty when none is given
    long long modified = 0;  // the modification time in seconds, with last_modified
};

// The validators of the file described by `info`. `filter_tag` 0: its bytes
// go out as they are; else the page is rewritten by a filter whose files
// have this tag.
FileValidators file_validators(const struct stat& info, unsigned long long filter_tag);

// True when the client's copy is current and the answer is 304: If-None-Match
// when present (an entity tag of the list, compared weakly, or "*"), else
// If-Modified-Since when the file has a Last-Modified and was not modified
// after that date. A field that cannot be read counts as absent.
bool client_copy_current(const HeaderList& request_headers, const FileValidators& validators);

// True when a Range may be served: no If-Range, or an If-Range that names
// this very file (its strong ETag, or exactly its Last-Modified date).
bool if_range_holds(const HeaderList& request_headers, const FileValidators& validators);

// Dates as HTTP writes them: "Sun, 06 Nov 1994 08:49:37 GMT" (the form sent),
// and when read also "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6
// 08:49:37 1994". Seconds since 1970 (UTC).
bool parse_http_date(std::string_view text, long long& seconds);
std::string format_http_date(long long seconds);

// Records the modules folder the filter was loaded from; called whenever the
// modules are loaded (again).
void note_filter_load(const std::string& modules_dir);

// A tag of the files a loaded filter's output depends on: system.ini, the
// dictionary and advertisement it names, and Quillgate.so, each by its
// identity (device, inode, size, modification and change times), with a
// count of the loads noted. Read from the files at most once a second, so a
// file replaced on disk changes the tag within a second, before or when the
// filter is loaded again. Never 0.
unsigned long long filter_files_tag();
