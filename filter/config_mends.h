// Settings that would refuse every client, and what the filter does instead.
// One typo ("$ddos_site_pagecont") must not take a whole site down: such a
// setting turns its rule off, and start-up says so in one log line.
#pragma once
#include <cstdint>

#include "filter/filter_config.h"

constexpr int CONFIG_MEND_MAX = 4;
constexpr int CONFIG_MEND_KEYS = 2;
constexpr int CONFIG_MEND_TEXT_SIZE = 320;

struct ConfigMend {
    const char* keys[CONFIG_MEND_KEYS];  // the keys at fault (null when fewer)
    char text[CONFIG_MEND_TEXT_SIZE];    // what is wrong and what the filter does instead
};

struct ConfigMends {
    ConfigMend mend[CONFIG_MEND_MAX];
    int32_t count;
};

// Finds the settings of `config` that would refuse every client and changes
// `config` so that the rule they belong to is off, as filter_start runs it:
//   - the flood rules on with $ddos_site_pagecount or $ddos_site_interval
//     missing, zero or negative: the page-flood rule never blocks (the
//     window is made empty, so every request opens a new one); the repeat
//     rule, and the release of the blocks it sets, stay as they are;
//   - $allow_request_method given with no method in it (""): the method
//     check is off, every method is allowed.
// A download cap of 0 is left alone: it refuses the controlled downloads
// only, which a site may mean.
// `mends` receives one entry per rule turned off. Returns the count.
int mend_refusing_settings(FilterConfig* config, ConfigMends* mends);
