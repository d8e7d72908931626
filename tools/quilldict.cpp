// quilldict: writes and reads the scrambled dictionary files that both
// modules load (one GBK word per entry, each followed by a NUL, scrambled).
//
//   quilldict encode [--gbk] LIST OUT   plain word list -> dictionary file
//   quilldict decode [--gbk] DICT       dictionary file -> one word per line
//
// Lists are UTF-8 by default and converted to GBK with the modules' own
// table; --gbk takes and gives GBK bytes unchanged. Exit status: 0 done,
// 1 input refused or a file could not be read or written, 2 usage.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/gbk_convert.h"
#include "common/version.h"
#include "common/word_lists.h"
#include "tools/support/gbk_text.h"

namespace {

// These are the exit statuses listed at the end of USAGE; every return from main is one of them.
constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "usage: quilldict encode [--gbk] LIST OUT\n"
    "       quilldict decode [--gbk] DICT\n"
    "       quilldict --help | --version\n"
    "\n"
    "encode  turns LIST, a plain word list (one word per line, LF or CR LF line\n"
    "        ends), into the scrambled dictionary file OUT. Words are read as\n"
    "        UTF-8 and converted to GBK; a line with invalid UTF-8, a character\n"
    "        that GBK cannot hold, or a NUL byte is refused and OUT is not\n"
    "        written. Empty lines are skipped. Words longer than 12 GBK bytes\n"
    "        never match and content beyond 20480 bytes is cut at load: both\n"
    "        are reported as warnings.\n"
    "decode  writes the words of the dictionary file DICT to standard output,\n"
    "        one per line, converted from GBK to UTF-8.\n"
    "--gbk   words are GBK bytes, taken and written unchanged.\n"
    "Options may stand before or after the command and its files; -- ends them.\n"
    "\n"
    "exit status: 0 done, 1 input refused or a file error, 2 usage error\n";

// command is the first operand and files holds every operand after it; main checks how many files
// there are for each command before encode or decode indexes files[0] or files[1].
struct Options {
    std::string command;
    bool gbk = false;
    std::vector<std::string> files;
};

// Binary mode lets CR LF line ends and every other byte reach split_lines and the descrambler
// unchanged; a file that cannot be opened or whose read fails gives nullopt, while an empty file
// gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

// Writes through a temporary name, so OUT is either the whole new file or
// left as it was.
bool write_file_whole(const std::string& path, const std::string& content) {
    // The temporary name is OUT with ".tmp" appended, so any file already there under that name is
    // overwritten and then either renamed or removed.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing before the check makes a failure to flush the last buffered bytes show as a
        // failed stream, so a short file is removed instead of renamed over OUT.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Converts one UTF-8 line to GBK; on failure returns the reason.
std::optional<std::string> utf8_line_to_gbk(const std::string& line, std::string* gbk) {
    gbk->clear();
    for (size_t at = 0; at < line.size();) {
        uint32_t code = 0;
        const int length = decode_utf8(line, at, &code);
        if (length == 0) return "invalid UTF-8 at byte " + std::to_string(at + 1);
        unsigned char out[3];
        // Code points above U+FFFF are refused without a lookup, because unicode_to_gbk takes a
        // 16-bit code.
        const int written = code <= 0xFFFF ? unicode_to_gbk(out, static_cast<uint16_t>(code)) : 0;
        // A lone '?' from unicode_to_gbk is taken as no mapping unless the input was '?' itself,
        // so U+20AC coming back as '?' is refused as "character U+20AC has no GBK form".
        if (written == 0 || (written == 1 && out[0] == '?' && code != '?')) {
            char name[16];
            snprintf(name, sizeof name, "U+%04X", code);
            return std::string("character ") + name + " has no GBK form";
        }
        gbk->append(reinterpret_cast<char*>(out), written);
        at += length;
    }
    return std::nullopt;
}

// Splits at each LF and drops one CR before it; a final LF adds no empty line, an empty line
// between two LFs is kept, and a last line without an LF is still returned, so "a\r\n\nb" gives
// "a", "" and "b".
std::vector<std::string> split_lines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        const bool has_line_feed = end != std::string::npos;
        if (!has_line_feed) end = content.size();
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = has_line_feed ? end + 1 : end;
    }
    return lines;
}

int encode(const Options& options) {
    const std::string& list_path = options.files[0];
    const std::string& out_path = options.files[1];
    const std::optional<std::string> content = read_file(list_path);
    if (!content) {
        std::cerr << "quilldict: cannot read " << list_path << "\n";
        return EXIT_REFUSED;
    }
    std::vector<std::string> lines = split_lines(*content);
    // A byte-order mark that an editor put in front of a UTF-8 list.
    if (!options.gbk && !lines.empty() && lines[0].rfind("\xEF\xBB\xBF", 0) == 0) {
        lines[0].erase(0, 3);
    }

    std::string plain;
    int refused = 0;
    int words = 0;
    int cut_from_line = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string where = list_path + ":" + std::to_string(i + 1) + ": ";
        const std::string& line = lines[i];
        if (line.empty()) {
            std::cerr << where << "warning: empty line skipped\n";
            continue;
        }
        // A NUL ends each entry in the dictionary, so a word holding one could not be told apart
        // from two entries; the line is refused rather than cut.
        if (line.find('\0') != std::string::npos) {
            std::cerr << where << "refused: NUL byte in the word\n";
            ++refused;
            continue;
        }
        std::string word = line;
        if (!options.gbk) {
            if (const auto reason = utf8_line_to_gbk(line, &word)) {
                std::cerr << where << "refused: " << *reason << "\n";
                ++refused;
                continue;
            }
        }
        // An over-long word only draws a warning; it is still written and counted.
        if (word.size() > static_cast<size_t>(DICTIONARY_WORD_MAX)) {
            std::cerr << where << "warning: word of " << word.size() << " bytes is longer than "
                      << DICTIONARY_WORD_MAX << " and can never match\n";
        }
        plain += word;
        plain += '\0';
        ++words;
        if (cut_from_line == 0 && plain.size() > static_cast<size_t>(SCRAMBLED_READ_LIMIT)) {
            cut_from_line = static_cast<int>(i + 1);
        }
    }
    // Refusal is decided only after the whole list is read, so every bad line is reported in one
    // run, and OUT stays as it was because write_file_whole is never reached.
    if (refused > 0) {
        std::cerr << "quilldict: " << refused << " line(s) refused; " << out_path
                  << " not written\n";
        return EXIT_REFUSED;
    }
    if (cut_from_line > 0) {
        std::cerr << "quilldict: warning: the dictionary holds " << plain.size()
                  << " bytes; only the first " << SCRAMBLED_READ_LIMIT
                  << " are loaded, so words from line " << cut_from_line
                  << " on are cut or lost\n";
    }

    // An empty list leaves both buffers empty and still writes an empty OUT, reported as 0 words.
    std::string stored(plain.size(), '\0');
    scramble_bytes(reinterpret_cast<const unsigned char*>(plain.data()),
                   reinterpret_cast<unsigned char*>(stored.data()), static_cast<int>(plain.size()));
    if (!write_file_whole(out_path, stored)) {
        std::cerr << "quilldict: cannot write " << out_path << "\n";
        return EXIT_REFUSED;
    }
    std::cerr << "quilldict: " << words << " word(s) written to " << out_path << "\n";
    return EXIT_OK;
}

int decode(const Options& options) {
    const std::string& path = options.files[0];
    const std::optional<std::string> stored = read_file(path);
    if (!stored) {
        std::cerr << "quilldict: cannot read " << path << "\n";
        return EXIT_REFUSED;
    }
    std::string plain(stored->size(), '\0');
    descramble_bytes(reinterpret_cast<const unsigned char*>(stored->data()),
                     reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // Only a warning: the whole file is still decoded, so words past the limit, which the modules
    // would not load, are printed too.
    if (plain.size() > static_cast<size_t>(SCRAMBLED_READ_LIMIT)) {
        std::cerr << "quilldict: warning: " << path << " holds " << plain.size()
                  << " bytes; only the first " << SCRAMBLED_READ_LIMIT << " are loaded\n";
    }
    // A last word without its NUL is still printed: find returns npos, the word runs to the end,
    // and start then moves past the end, which stops the loop.
    if (!plain.empty() && plain.back() != '\0') {
        std::cerr << "quilldict: warning: the last word has no terminating NUL\n";
    }

    int status = EXIT_OK;
    std::string out;
    int number = 0;
    // Two NULs in a row give an empty word and so an empty output line; number is 1-based and
    // counts those words too.
    for (size_t start = 0; start < plain.size();) {
        size_t end = plain.find('\0', start);
        if (end == std::string::npos) end = plain.size();
        const std::string word = plain.substr(start, end - start);
        ++number;
        if (options.gbk) {
            out += word;
        } else if (!gbk_to_utf8(word, UnmappedBytes::REPLACE, &out)) {
            std::cerr << "quilldict: word " << number << " is not valid GBK (written with U+FFFD)\n";
            status = EXIT_REFUSED;
        }
        out += '\n';
        start = end + 1;
    }
    std::cout << out << std::flush;
    // A failed write to standard output turns the result into 1 even when every word converted.
    return std::cout ? status : EXIT_REFUSED;
}

int usage_error(const std::string& message) {
    std::cerr << "quilldict: " << message << "\n" << USAGE;
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    static const option LONG_OPTIONS[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"gbk", no_argument, nullptr, 'g'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    // The short option string holds only h and V, so GBK mode is reached only through --gbk, and
    // "-g" is reported as an unknown option.
    for (int id; (id = getopt_long(argc, argv, ":hV", LONG_OPTIONS, nullptr)) != -1;) {
        if (id == 'h') {
            std::cout << USAGE;
            return EXIT_OK;
        }
        if (id == 'V') {
            std::cout << "quilldict " << QUILL_VERSION << "\n";
            return EXIT_OK;
        }
        if (id == 'g') {
            options.gbk = true;
            continue;
        }
        return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
    // getopt_long, as GNU implements it, moves operands behind the options, which is how options
    // may follow the command; the first operand left is the command and all the rest are files.
    for (int i = optind; i < argc; ++i) {
        if (options.command.empty()) {
            options.command = argv[i];
        } else {
            options.files.push_back(argv[i]);
        }
    }
    if (options.command == "encode") {
        if (options.files.size() != 2) return usage_error("encode takes LIST and OUT");
        return encode(options);
    }
    if (options.command == "decode") {
        if (options.files.size() != 1) return usage_error("decode takes DICT");
        return decode(options);
    }
    if (options.command.empty()) return usage_error("no command given");
    return usage_error("unknown command " + options.command);
}
