// Which requests may block their thread, decided from what the host knows
// before serving them. The filter pauses inside SEND_RAW_DATA only for a
// controlled download (the mapped file's suffix is listed in
// "$download_suffix_name" while "$allow_download_control" is on); the
// upstream is called with blocking reads. The connection also hands large
// site files to a worker (see LOOP_FILE_LIMIT in connection.cpp); everything
// else runs on the event loop that read the request.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct BlockingRules {
    bool everything = false;  // an upstream is configured
    std::vector<std::string> download_suffixes;  // lower case, with their dot
};

// Reads the two download-control keys from `modules_dir`/system.ini. The
// reading is generous: any line that switches control on counts, so that a
// request the filter may pause is never kept on the event loop.
BlockingRules load_blocking_rules(const std::string& modules_dir, bool upstream);

// True when the request for `url_path` (percent-encoded, as in the target)
// may block: its file, or the default document of its folder, has a
// controlled suffix.
bool may_block(const BlockingRules& rules, std::string_view url_path);
