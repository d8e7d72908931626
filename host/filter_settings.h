// The few settings of the filter's system.ini that quillhost needs itself,
// read with the filter's own reader, once at start.
#pragma once

#include <memory>
#include <string>

struct FilterConfig;

// `modules_dir`/system.ini as Quillgate reads it; null when it cannot be read.
std::unique_ptr<FilterConfig> read_filter_settings(const std::string& modules_dir);

// Whether the filter counts IPv6 clients by a prefix ($ipv6_client_prefix)
// rather than address by address. An unreadable system.ini counts as not.
bool ipv6_clients_counted_by_prefix(const std::string& modules_dir);
