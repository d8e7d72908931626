// The report page of quilllog: one self-contained HTML file (inline style,
// tables and SVG charts written here, nothing fetched and no script to run)
// drawn from the entries of one or more logs.
#pragma once
#include <string>
#include <vector>

#include "tools/support/log_entries.h"

struct ReportSource {
    std::string name;  // the log file as given on the command line
    std::vector<LogEntry> entries;
};

// The whole page. Every text that comes from a log reaches the page escaped,
// as text, never as markup; the figures are in it as JSON too
// (report_data_json), in a data block that nothing runs.
std::string build_report(const std::vector<ReportSource>& sources);

// The report's figures as the JSON object the page carries (exposed for tests).
std::string report_data_json(const std::vector<ReportSource>& sources);
