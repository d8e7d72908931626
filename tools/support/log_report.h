// The report page of quilllog: one self-contained HTML file (inline style,
// script and SVG chart, nothing fetched) drawn from the entries of one or
// more logs.
#pragma once
#include <string>
#include <vector>

#include "tools/support/log_entries.h"

struct ReportSource {
    std::string name;  // the log file as given on the command line
    std::vector<LogEntry> entries;
};

// The whole page. Every text that comes from a log reaches the page only as
// JSON data that the page's script puts in as text, never as markup.
std::string build_report(const std::vector<ReportSource>& sources);

// The report's figures as the JSON object the page carries (exposed for tests).
std::string report_data_json(const std::vector<ReportSource>& sources);
