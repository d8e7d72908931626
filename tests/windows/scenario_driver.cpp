// Plays scenario files against the modules as DLLs: each scenario copies
// Quillgate.dll and Quillpost.dll into a fresh temporary folder holding the
// scenario's system.ini and data files, loads them from there with
// LoadLibrary (so DllMain finds that folder), drives them through the test
// servers' filter context and extension control block, and compares the
// transcript with the scenario's expect blocks. The runner is the one the
// Linux tests use, so one scenario file checks both builds.
//
//     scenario_driver --filter Quillgate.dll --extension Quillpost.dll FILE.scn...
//
// Prints "PASS FILE" or "FAIL FILE" and the runner's report for each file,
// then "N passed, M failed". Exit status: 0 when every scenario passed, 1
// when one failed, 2 for a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/scenario.h"

namespace {

struct DriverOptions {
    std::string filter_file;
    std::string extension_file;
    std::vector<std::string> scenarios;
};

int usage(const char* problem) {
    fprintf(stderr, "scenario_driver: %s\n", problem);
    fprintf(stderr, "usage: scenario_driver --filter DLL --extension DLL FILE.scn...\n");
    return 0;
}

int parse_options(int argc, char** argv, DriverOptions* options) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--filter" || word == "--extension") {
            if (i + 1 >= argc) return usage("an option lacks its file");
            (word == "--filter" ? options->filter_file : options->extension_file) = argv[++i];
            continue;
        }
        if (word.compare(0, 2, "--") == 0) return usage(("unknown option " + word).c_str());
        options->scenarios.push_back(word);
    }
    if (options->filter_file.empty() || options->extension_file.empty())
        return usage("both modules are needed");
    if (options->scenarios.empty()) return usage("no scenario file given");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    DriverOptions options;
    if (!parse_options(argc, argv, &options)) return 2;
    ScenarioModules modules = scenario_modules_from_files(options.filter_file, options.extension_file);
    int passed = 0;
    int failed = 0;
    for (const std::string& scenario : options.scenarios) {
        std::string report;
        int ok = run_scenario_file(scenario, modules, &report);
        // The modules print diagnostics on the same stdout; each verdict
        // starts a line of its own and is flushed at once, so a crash in a
        // later scenario leaves the earlier verdicts readable.
        printf("\n%s %s\n", ok ? "PASS" : "FAIL", scenario.c_str());
        if (!ok) fputs(report.c_str(), stdout);
        fflush(stdout);
        (ok ? passed : failed) += 1;
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
