#include "host/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The seconds since the epoch at which the system started (btime).
double boot_time() {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

double open_descriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return 0;
    double count = 0;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    return count - 1;  // the descriptor of the listing itself
}

}  // namespace

bool read_process_stats(ProcessStats& stats) {
    std::ifstream file("/proc/self/stat");
    std::string text;
    if (!std::getline(file, text)) return false;
    // The command name (field 2) is in parentheses and may hold blanks: the
    // fields are counted from after its closing one, which is field 3.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field[50];
    int count = 0;
    while (count < 50 && fields >> field[count]) ++count;
    // Field n of proc(5) is field[n - 3] here.
    if (count < 22) return false;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    try {
        stats.cpu_seconds = (std::stod(field[14 - 3]) + std::stod(field[15 - 3])) / ticks;
        stats.threads = std::stod(field[20 - 3]);
        stats.start_time_seconds = boot_time() + std::stod(field[22 - 3]) / ticks;
        stats.virtual_bytes = std::stod(field[23 - 3]);
        stats.resident_bytes = std::stod(field[24 - 3]) * page;
    } catch (const std::exception&) {
        return false;
    }
    stats.open_fds = open_descriptors();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        stats.max_fds = limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(limit.rlim_cur);
    return true;
}
