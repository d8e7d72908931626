// quilllog: shows the modules' logs (Bastiel.log, VaruRodo.log) as UTF-8
// text, as JSON lines, or as a report page. The logs are read as the modules
// write them: GBK, CR CR LF line ends, from Linux or Windows alike.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/version.h"
#include "tools/support/log_entries.h"
#include "tools/support/log_report.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_UNREADABLE = 1;
constexpr int EXIT_USAGE = 2;
constexpr size_t READ_CHUNK = 65536;
constexpr auto FOLLOW_POLL = std::chrono::milliseconds(250);
constexpr int HOLD_POLLS = 4;  // polls without new bytes before a held-back entry is shown

const char* const USAGE =
    "usage: quilllog [--json] [--follow] [--root SITE_FOLDER] LOG...\n"
    "       quilllog report [--root SITE_FOLDER] LOG... -o REPORT.html\n"
    "       quilllog --help | --version\n"
    "\n"
    "Reads Bastiel.log and VaruRodo.log as the modules write them (GBK text,\n"
    "CR CR LF line ends, from the Linux or the Windows build) and shows one\n"
    "line per entry in UTF-8; an extension entry's date line and message line\n"
    "are joined by a tab. LOG '-' is the standard input. Bytes that form no GBK\n"
    "character and control bytes are shown as \\xNN; lines of no known form are\n"
    "shown as they are. Nothing in a log stops the tool.\n"
    "\n"
    "--json, -j     one JSON object per entry and line: time (\"2026-12-14T09:05:03\",\n"
    "               local time as logged, null when the entry has none), log\n"
    "               (Bastiel, VaruRodo or \"\"), rule (flood, repeat, proxy, method,\n"
    "               post_size, injection, hotlink, suffix, download_cap, url_length,\n"
    "               response, url_split, multipart, form_post, startup,\n"
    "               capacity, internal; unknown for a line it does not recognise),\n"
    "               event (block, refusal, release, response, error, note, unknown),\n"
    "               client (address), url, fields (the message's other values;\n"
    "               detect_only \"1\" for a refusal logged but not made; path,\n"
    "               the file on the server that a refused suffix or download\n"
    "               names instead of a URL),\n"
    "               message and raw (the entry's lines as shown).\n"
    "--follow, -f   after the end, waits for new entries like tail -F: a log that\n"
    "               is truncated (logrotate copytruncate) or replaced is read\n"
    "               again from its start; a missing log is waited for. Stops on\n"
    "               Ctrl-C.\n"
    "report         writes one self-contained HTML page (no network and no\n"
    "               script needed): refused requests over time by rule as a\n"
    "               chart with a log scale, and as tables: refusals by rule, top\n"
    "               clients and URLs, blocks and releases, busiest hours.\n"
    "-o, --output FILE  the page that report writes (also --output=FILE).\n"
    "--root DIR     the site folder as the web server maps URLs into it\n"
    "               (quillhost's --root; C:\\inetpub\\wwwroot for IIS): a refused\n"
    "               suffix or download, which the filter logs with the file's\n"
    "               path on the server, is shown by its URL below DIR (url in\n"
    "               --json). Without it such files are listed apart from URLs.\n"
    "--help, -h     this text.\n"
    "--version, -V  the version.\n"
    "--             ends the options: every word after it is a log.\n"
    "\n"
    "exit status: 0 done, 1 a log or the page could not be read or written,\n"
    "2 usage error\n";

struct Options {
    bool json = false;
    bool follow = false;
    bool report = false;
    std::string output;
    std::string root;  // the site folder: files below it are shown by their URL
    std::vector<std::string> logs;
};

// The site folder as the logs name it: a folder that exists here is taken
// as the server saw it (absolute, links resolved); any other, such as a
// Windows server's, as written.
std::string site_folder(const std::string& given) {
    std::error_code failed;
    if (given.empty() || !std::filesystem::is_directory(given, failed)) return given;
    const std::filesystem::path canonical = std::filesystem::canonical(given, failed);
    return failed ? given : canonical.string();
}

// Writes entries to standard output; false once it is gone (closed pipe).
bool print_entries(std::vector<LogEntry>& entries, const Options& options) {
    for (LogEntry& entry : entries) {
        give_file_its_url(&entry, options.root);
        const std::string line = (options.json ? entry_json(entry) : entry_text(entry)) + "\n";
        if (fwrite(line.data(), 1, line.size(), stdout) != line.size()) return false;
    }
    return fflush(stdout) == 0;
}

// Reads a whole log through a LogReader, handing the entries of each chunk
// to `take` as they come (a log of any size is never held whole); false when
// it cannot be read or `take` says stop.
template <class Take>
bool read_log(const std::string& path, Take take) {
    FILE* file = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (!file) return false;
    LogReader reader;
    std::vector<char> buffer(READ_CHUNK);
    std::vector<LogEntry> entries;
    bool going = true;
    size_t got;
    while (going && (got = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        reader.feed(std::string_view(buffer.data(), got), &entries);
        going = take(entries);
        entries.clear();
    }
    const bool failed = ferror(file) != 0;
    if (going) {
        reader.finish(&entries);
        going = take(entries);
    }
    if (file != stdin) fclose(file);
    return !failed && going;
}

int print_logs(const Options& options) {
    int status = EXIT_OK;
    for (const std::string& path : options.logs) {
        bool output_gone = false;
        const bool read = read_log(path, [&](std::vector<LogEntry>& entries) {
            output_gone = !print_entries(entries, options);
            return !output_gone;
        });
        if (output_gone) return status;
        if (!read) {
            std::cerr << "quilllog: cannot read " << path << ": " << strerror(errno) << "\n";
            status = EXIT_UNREADABLE;
        }
    }
    return status;
}

// One followed log: where reading stands and which file it was.
struct FollowedLog {
    std::string path;
    FILE* file = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    off_t offset = 0;
    int idle_polls = 0;
    bool reported_missing = false;
    LogReader reader;
};

// Reads the bytes added to the open file since the last read; true when
// there were any.
bool read_added(FollowedLog* log, std::vector<LogEntry>* entries) {
    std::vector<char> buffer(READ_CHUNK);
    bool any = false;
    clearerr(log->file);
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), log->file)) > 0) {
        log->reader.feed(std::string_view(buffer.data(), got), entries);
        log->offset += static_cast<off_t>(got);
        any = true;
    }
    return any;
}

// Reads what was added to `log` since the last call into `entries`.
void poll_log(FollowedLog* log, std::vector<LogEntry>* entries) {
    struct stat now {};
    const bool present = stat(log->path.c_str(), &now) == 0;
    const bool replaced = present && log->file && (now.st_ino != log->inode || now.st_dev != log->device);
    const bool truncated = present && log->file && !replaced && now.st_size < log->offset;
    if (log->file && (replaced || truncated || !present)) {
        // A file moved away (rotated) may have had its last entries added
        // after the previous poll: they are read from the old file first.
        if (!truncated) read_added(log, entries);
        log->reader.finish(entries);
        fclose(log->file);
        log->file = nullptr;
        if (truncated || replaced) {
            std::cerr << "quilllog: " << log->path << (truncated ? " was truncated" : " was replaced")
                      << "; reading it from its start\n";
        }
    }
    if (!log->file) {
        if (!present) {
            if (!log->reported_missing) std::cerr << "quilllog: waiting for " << log->path << "\n";
            log->reported_missing = true;
            return;
        }
        log->file = fopen(log->path.c_str(), "rb");
        if (!log->file) return;
        log->device = now.st_dev;
        log->inode = now.st_ino;
        log->offset = 0;
        log->reported_missing = false;
    }
    const bool any = read_added(log, entries);
    log->idle_polls = any ? 0 : log->idle_polls + 1;
    // A writer puts out whole entries; what is still held after a quiet
    // second (a line without its end, a date line alone) is shown as it is.
    if (log->idle_polls >= HOLD_POLLS && log->reader.holds_something()) log->reader.finish(entries);
}

int follow_logs(const Options& options) {
    std::vector<FollowedLog> logs(options.logs.size());
    for (size_t i = 0; i < logs.size(); ++i) logs[i].path = options.logs[i];
    for (;;) {
        for (FollowedLog& log : logs) {
            std::vector<LogEntry> entries;
            poll_log(&log, &entries);
            if (!print_entries(entries, options)) return EXIT_OK;
        }
        std::this_thread::sleep_for(FOLLOW_POLL);
    }
}

int write_report(const Options& options) {
    int status = EXIT_OK;
    std::vector<ReportSource> sources;
    for (const std::string& path : options.logs) {
        ReportSource source;
        source.name = path;
        const bool read = read_log(path, [&source, &options](std::vector<LogEntry>& entries) {
            for (LogEntry& entry : entries) {
                give_file_its_url(&entry, options.root);
                // The page shows the text of the lines it cannot read only.
                if (entry.rule != "unknown") std::string().swap(entry.raw), std::string().swap(entry.message);
                source.entries.push_back(std::move(entry));
            }
            return true;
        });
        if (!read) {
            std::cerr << "quilllog: cannot read " << path << ": " << strerror(errno) << "\n";
            status = EXIT_UNREADABLE;
            continue;
        }
        sources.push_back(std::move(source));
    }
    const std::string page = build_report(sources);
    // Written beside the target and renamed, so a failed run leaves no half page.
    const std::string temporary = options.output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << page;
        out.close();
        if (!out) {
            std::cerr << "quilllog: cannot write " << temporary << "\n";
            std::remove(temporary.c_str());
            return EXIT_UNREADABLE;
        }
    }
    // std::filesystem::rename replaces an existing page on Windows too, where
    // std::rename refuses to.
    std::error_code renamed;
    std::filesystem::rename(temporary, options.output, renamed);
    if (renamed) {
        std::cerr << "quilllog: cannot write " << options.output << ": " << renamed.message() << "\n";
        std::remove(temporary.c_str());
        return EXIT_UNREADABLE;
    }
    size_t entries = 0;
    for (const ReportSource& source : sources) entries += source.entries.size();
    std::cerr << "quilllog: " << entries << " entries from " << sources.size() << " log(s) written to "
              << options.output << "\n";
    return status;
}

int usage_error(const std::string& message) {
    std::cerr << "quilllog: " << message << "\n" << USAGE;
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    static const option LONG_OPTIONS[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"json", no_argument, nullptr, 'j'},
        {"follow", no_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'},
        {"root", required_argument, nullptr, 'r'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    for (int id; (id = getopt_long(argc, argv, ":hVjfo:", LONG_OPTIONS, nullptr)) != -1;) {
        switch (id) {
        case 'h':
            std::cout << USAGE;
            return EXIT_OK;
        case 'V':
            std::cout << "quilllog " << QUILL_VERSION << "\n";
            return EXIT_OK;
        case 'j':
            options.json = true;
            break;
        case 'f':
            options.follow = true;
            break;
        case 'o':
            options.output = optarg;
            break;
        case 'r':
            options.root = site_folder(optarg);
            if (options.root.empty()) return usage_error("--root needs a folder");
            break;
        case ':':
            return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default:
            return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // The words that are not options, in their order: "report" first names
    // the command unless it came after "--".
    int first = optind;
    if (first < argc && std::strcmp(argv[first], "report") == 0 &&
        std::strcmp(argv[first - 1], "--") != 0) {
        options.report = true;
        ++first;
    }
    for (int i = first; i < argc; ++i) options.logs.push_back(argv[i]);
    if (options.logs.empty()) return usage_error("no log given");
    if (options.report) {
        if (options.output.empty()) return usage_error("report needs -o REPORT.html");
        if (options.json || options.follow) return usage_error("report takes no --json or --follow");
        return write_report(options);
    }
    if (!options.output.empty()) return usage_error("-o belongs to report");
    if (options.follow) {
        for (const std::string& path : options.logs) {
            if (path == "-") return usage_error("--follow needs log files, not the standard input");
        }
        return follow_logs(options);
    }
    return print_logs(options);
}
