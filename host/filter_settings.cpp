/*
 * Reads the filter's system.ini with the filter's own load_config, for the few settings quillhost
 * needs at start.
 */
#include "host/filter_settings.h"

#include <cstdio>

#include "filter/filter_config.h"

std::unique_ptr<FilterConfig> read_filter_settings(const std::string& modules_dir) {
    const std::string path = modules_dir + "/system.ini";
    FILE* file = std::fopen(path.c_str(), "r");
    // A missing or unreadable file gives null, which ipv6_clients_counted_by_prefix treats as no
    // prefix.
    if (!file) return nullptr;
    // FilterConfig is large (its address lists): on the heap.
    auto config = std::make_unique<FilterConfig>();
    load_config(file, config.get(), nullptr);
    std::fclose(file);
    return config;
}

bool ipv6_clients_counted_by_prefix(const std::string& modules_dir) {
    const std::unique_ptr<FilterConfig> config = read_filter_settings(modules_dir);
    return config && config->ipv6_client_prefix > 0;
}
