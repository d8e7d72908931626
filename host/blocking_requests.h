// Which requests may block their thread, decided from what the host knows
// before serving them. The filter pauses inside SEND_RAW_DATA only for a
// controlled download (the mapped file's suffix is listed in
// "$download_suffix_name" while "$allow_download_control" is on); large
// site files that the filter reads are sent a block at a time as the client
// takes them (see host/body_route.h); everything else, upstream calls
// included, runs on the event loop that read the request.
//
// The same keys tell which responses the filter's SEND_RAW_DATA stages can
// touch at all: the advertisement and the word filter ("$allow_ad",
// "$allow_filt") work only on HTML responses, the throttle only on
// controlled downloads. Any other response's body may go to the client
// straight from its file.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct BlockingRules {
    std::vector<std::string> download_suffixes;  // lower case, with their dot
    bool html_stages = true;  // the advertisement or the word filter may be on
};

// Reads the download-control and HTML-stage keys from `modules_dir`/system.ini.
// The reading is generous: any line that switches a stage on counts, so that
// a request the filter may pause is never kept on the event loop and a body
// the filter may change always reaches it.
BlockingRules load_blocking_rules(const std::string& modules_dir);

// True when the request for `url_path` (percent-encoded, as in the target)
// may block: its file, or the default document of its folder, has a
// controlled suffix.
bool may_block(const BlockingRules& rules, std::string_view url_path);

// True when the filter may read or change the body of a response with
// `content_type` through SEND_RAW_DATA, for a request that is not a
// controlled download (those are told by may_block).
bool html_stages_apply(const BlockingRules& rules, std::string_view content_type);
