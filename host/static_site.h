// The site-folder back end: maps URLs below the root, never outside it.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "response_writer.h"

struct SiteMapping {
    unsigned status = 200;  // 200 found; 400 bad path, 403 outside or not a file, 404 missing
    std::filesystem::path file;  // the file to serve when status is 200
    std::string physical_path;  // what URL_MAP is told: the URL's place under the root
};

// Percent-decodes a URL path. False for a broken escape or an encoded NUL.
bool percent_decode_path(std::string_view path, std::string& out);

// Maps the path part of a URL below `root` (canonical, absolute). ".." and
// encoded forms of it, and symbolic links that lead out, end as 403; a folder
// serves index.htm or index.html.
SiteMapping map_url_to_site(const std::filesystem::path& root, std::string_view url_path);

// MIME type by suffix; HTML as plain "text/html" without a charset.
std::string mime_type_of(const std::filesystem::path& file);

// Serves `mapping` for GET and HEAD; other methods get 405.
void serve_site_file(Exchange& exchange, const SiteMapping& mapping, const std::string& method);
