// quillcheck: checks a modules folder before the modules load it, like
// nginx -t. system.ini and the data files it names are read with the modules'
// own readers; what each module took is printed, with a warning wherever the
// file does not mean what it seems to say.
#include <getopt.h>

#include <iostream>
#include <string>

#include "common/version.h"

#include "tools/support/config_check.h"

namespace {

// The text printed by --help and after each usage error; usage errors return CHECK_ERRORS, the
// same status as a folder with errors.
const char* const USAGE =
    "usage: quillcheck MODULES_DIR\n"
    "       quillcheck --help\n"
    "\n"
    "Reads MODULES_DIR/system.ini as Quillgate and Quillpost read it and prints\n"
    "every key with the value each module took (lists split into entries) and\n"
    "the line that set it; then the data files it names (dictionary, injection\n"
    "words, listed URLs, advertisement, bastfile/normal.db), found or missing,\n"
    "with their sizes and word counts.\n"
    "\n"
    "Warnings name each place where the file does not mean what it seems to\n"
    "say: settings after the '#' line that ends a module's block, values\n"
    "without double quotes (ignored), values and lists cut to fit, list entries\n"
    "with blanks, numbers that are not numbers, lines that set no key (spelling,\n"
    "letter case), dictionary words that can never match (longer than 12 bytes,\n"
    "beyond the 20480 bytes read), injection-list lines that lose bytes, and\n"
    "listed-URL lines that list nothing.\n"
    "\n"
    "-q, --quiet   print only the warnings, errors and the last line.\n"
    "--help, -h    this text.\n"
    "--version, -V the version.\n"
    "\n"
    "exit status: 0 clean, 1 warnings, 2 errors: the modules would not start as\n"
    "intended (no Quillgate.so or Quillgate.dll in the folder, system.ini missing\n"
    "or not text, no key set, a file that a switched-on protection needs cannot\n"
    "be opened or is a plain word list instead of a dictionary, settings with\n"
    "which Quillgate would refuse every client), or a usage error\n";

}  // namespace

int main(int argc, char** argv) {
    static const option LONG_OPTIONS[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"quiet", no_argument, nullptr, 'q'},
        {nullptr, 0, nullptr, 0},
    };
    std::string folder;
    bool quiet = false;
    // opterr = 0 stops getopt_long printing its own message, and the leading ':' in the option
    // string makes a missing argument return ':' rather than '?'; any id other than h, V and q
    // falls through to the unknown-option report below.
    opterr = 0;
    for (int id; (id = getopt_long(argc, argv, ":hVq", LONG_OPTIONS, nullptr)) != -1;) {
        if (id == 'h') {
            std::cout << USAGE;
            return 0;
        }
        if (id == 'V') {
            std::cout << "quillcheck " << QUILL_VERSION << "\n";
            return 0;
        }
        if (id == 'q') {
            quiet = true;
            continue;
        }
        std::cerr << "quillcheck: unknown option " << argv[optind - 1] << "\n" << USAGE;
        return CHECK_ERRORS;
    }
    // An empty argument leaves folder empty, so it counts as no folder at all, and a later operand
    // replaces it instead of being refused as a second one.
    for (int i = optind; i < argc; ++i) {
        if (!folder.empty()) {
            std::cerr << "quillcheck: one modules folder only\n" << USAGE;
            return CHECK_ERRORS;
        }
        folder = argv[i];
    }
    if (folder.empty()) {
        std::cerr << "quillcheck: no modules folder given\n" << USAGE;
        return CHECK_ERRORS;
    }
    const ConfigCheck check = check_modules_folder(folder);
    std::string text = check.report;
    // With --quiet the report is cut to begin at whichever of the "Warnings:" and "Errors:"
    // headings comes first; std::min works because a missing heading gives npos, the largest
    // size_t. With neither heading only the last line is kept: for "a\nb\nlast\n" the search for
    // '\n' starts at index 7, just before the final newline, finds index 3, and prints "last\n".
    if (quiet) {
        const size_t warnings = text.find("\nWarnings:\n");
        const size_t errors = text.find("\nErrors:\n");
        const size_t from = std::min(warnings, errors);
        text = from == std::string::npos ? text.substr(text.rfind('\n', text.size() - 2) + 1) : text.substr(from + 1);
    }
    std::cout << text << std::flush;
    // The exit status comes from the check itself, so --quiet changes only what is printed, never
    // the status.
    return check_status(check);
}
