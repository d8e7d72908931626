// Media types of site files by their suffix: the system's table
// (/etc/mime.types) when it is there, and a built-in table of the types of
// today's web for every suffix the system's table lacks or when it is absent.
#pragma once
#include <map>
#include <string>
#include <string_view>

// Suffix (lower case, without its dot) to media type.
using MediaTypeTable = std::map<std::string, std::string, std::less<>>;

// The built-in table alone.
const MediaTypeTable& builtin_media_types();

// The built-in table with the entries of a mime.types file (lines "type/sub
// suffix suffix ...", '#' comments) laid over it. A line that is not of that
// form, or a type or suffix with bytes that have no place there, is skipped;
// a file that cannot be read leaves the built-in table. HTML keeps
// "text/html" whatever the file says: the filter tells HTML by it.
MediaTypeTable load_media_types(const char* file);

// The media type of `file_name` by its last suffix (in any case), from the
// system's table read once; "application/octet-stream" when unknown.
std::string media_type_of(std::string_view file_name);
