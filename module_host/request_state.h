// What the host knows about one connection and one request, shared by the
// filter callbacks, the extension callbacks and the back ends.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ConnectionInfo {
    std::string remote_addr;
    std::string remote_port;
    std::string local_addr;
    std::string local_port;
    bool secure = false;  // came over TLS
};

// Header fields in arrival order; names compare ignoring ASCII case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b);
// All values of `name` joined with ", "; nullopt when absent.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view name);
// Replaces every field of `name` by one with `value`, appended when absent.
void header_set(HeaderList& headers, std::string_view name, std::string_view value);
void header_remove(HeaderList& headers, std::string_view name);

struct RequestState {
    std::string method;
    std::string target;  // the URL with its query; the filter may rewrite it
    std::string version = "HTTP/1.1";
    HeaderList headers;
    std::string body;
    std::string physical_path;  // last URL_MAP result
};

// Path part of a target (before '?') and its query (after it, or empty).
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);

// The server variables that modules read through GetServerVariable: "URL",
// "REMOTE_ADDR", "HTTP_HOST", any "HTTP_<NAME>" header and so on. nullopt
// when the variable is unknown or the header absent.
std::optional<std::string> server_variable(const ConnectionInfo& connection,
                                           const RequestState& request, std::string_view name);

// Writes `value` with its NUL into the caller's buffer of *size bytes. When it
// does not fit, sets *size to the bytes needed and returns false.
bool copy_to_caller(const std::string& value, void* buffer, unsigned* size);
// The same for a value that may be missing (a header or variable that is not
// there): false, with *size set to 0, when it is.
bool copy_found_to_caller(const std::optional<std::string>& value, void* buffer, unsigned* size);
