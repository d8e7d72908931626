// The process's own figures, for the process_* metrics every Prometheus
// client library exports: CPU time, memory, descriptors, start time. Read
// from /proc/self at each scrape.
#pragma once

struct ProcessStats {
    double cpu_seconds = 0;  // user and system time
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double start_time_seconds = 0;  // since the Unix epoch
    double open_fds = 0;
    double max_fds = 0;  // the soft descriptor limit
    double threads = 0;
};

// Fills `stats`; false when /proc/self cannot be read (the figures are then
// left out).
bool read_process_stats(ProcessStats& stats);
