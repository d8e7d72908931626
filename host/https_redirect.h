// The answer of a plain address that only sends its clients to https
// (--redirect-https).
#pragma once
#include <optional>
#include <string>
#include <string_view>

// The Location for a request: "https://" with the host the client asked for
// (its Host field without the port, else the address it connected to), the
// https port unless it is 443, and the request's target. nullopt when the
// Host field is not a plain host name or address, or the target is not a
// path: the request is refused instead of being sent to an odd URL.
std::optional<std::string> https_location(std::optional<std::string_view> host_field,
                                          std::string_view local_addr, std::string_view https_port,
                                          std::string_view target);

// 301 for GET and HEAD, 308 (the method and body are kept) for the rest.
unsigned https_redirect_status(std::string_view method);

// The whole response, with that status.
std::string https_redirect_response(std::string_view method, const std::string& location, bool close);
