// URL and text helpers of the screening rules. None allocates; all are safe
// on any thread. Every output buffer is given with its size and is always
// terminated; a value that does not fit is cut.
#pragma once
#include <cstddef>

// Receives the error line of split_http_url ("SplitPath() is error:path=%s").
// The filter points it at its activity log; null (the default) drops it.
typedef void (*UrlErrorSink)(const char* message);
void set_url_error_sink(UrlErrorSink sink);

// Splits `url` at its first '?': base gets the text before it (or the whole
// url), query the text after it (or empty).
void split_url_query(const char* url, char* base, size_t base_size, char* query,
                     size_t query_size);

// Splits an absolute "http://" or "https://" URL (scheme in any case) into
// host and rest. Returns 1, or 0 with both outputs empty and the error line
// sent when the text is not such a URL.
int split_http_url(const char* text, char* host, size_t host_size, char* rest, size_t rest_size);

// Length of a leading "http://" or "https://" (any case), or 0: the texts
// that split_http_url splits without an error line.
size_t http_scheme_length(const char* text);

// Cuts `host` at its first ':' and reads the port after it with "%i" rules
// (sign, 0x hex, 0 octal); no number leaves *port as given. No ':' gives 80.
void split_host_port(char* host, int* port);

// Splits `path` as the platform splits file names: drive ("C:"), directory
// (up to and including the last '\' or '/'), name, extension (from the last
// '.' of the name). Characters of the system's double-byte code page are
// stepped over whole (platform_lead_byte_flags); on Linux, whose file names are
// UTF-8, every byte stands for itself.
// Each output may be null; each is cut to its size.
void split_file_path(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size,
                     char* name, size_t name_size, char* ext, size_t ext_size);

// The path the server serves for the request path `path` (without its
// query): an "http://host" or "https://host" in front (absolute form) left
// out, percent escapes decoded once, repeated '/' merged into one, "."
// segments dropped and ".." segments taken back with the segment before them
// (never above the root). An escape that is not two hexadecimal digits, or
// that stands for a zero byte, stays as written; an escaped '/' separates
// segments like a plain one. Where the system reads names as Windows does
// (platform_windows_file_names), '\' (plain or escaped, and not the second
// byte of a double-byte character) separates segments too, and every
// segment but "." and ".." loses its trailing dots and blanks (one left
// empty is dropped like "."). Letter case is kept. The result is never longer
// than `path` plus one '/'; it is cut to `out_size`. An empty path gives "".
void served_path_of(const char* path, char* out, size_t out_size);
// The folder of a module from its file name: drive and directory, ending in
// the separator, into `folder`. Returns 1, or 0 (folder empty) when the name
// is empty or the folder does not fit.
int module_folder_of(const char* module_file, char* folder, size_t folder_size);

constexpr int FILE_SUFFIX_SIZE = 256;

// The suffix of `path`'s file name with its dot, cut to 255 bytes, or empty.
void file_suffix_of(const char* path, char suffix[FILE_SUFFIX_SIZE]);

// The suffix of the file that opening `path` reads, as file_suffix_of gives
// it, where the system reads names as Windows does
// (platform_windows_file_names): trailing dots and blanks of the name are
// dropped first, and a name that holds ':' (an alternate stream, "a.mdb::$DATA")
// gives -1 with an empty suffix. Elsewhere the same as file_suffix_of.
// Returns 0, or -1 for a stream name.
int opened_file_suffix_of(const char* path, char suffix[FILE_SUFFIX_SIZE]);

// Value of two hexadecimal digits, 0 to 255, or -1 when either is not one
// (the second is not looked at when the first is bad).
int hex_pair_value(char first, char second);
