// Plays scenario files against the modules as files: each scenario copies
// Quillgate and Quillpost into a fresh temporary folder holding the
// scenario's system.ini and data files, loads them from there (LoadLibrary on
// Windows, so that DllMain finds that folder), drives them through the test
// servers' filter context and extension control block, and compares the
// transcript with the scenario's expect blocks. The runner is the one the
// Linux tests use, so one scenario file checks every build.
//
//     scenario_driver DIR_WITH_MODULES SCENARIO...
//
// DIR_WITH_MODULES holds Quillgate and Quillpost (.dll on Windows, .so
// elsewhere). Prints "PASS FILE" or "FAIL FILE" with the runner's report for
// each file, then "N passed, M failed". Exit status: 0 when every scenario
// passed, 1 when one failed, 2 for a usage error.
#include <clocale>
#include <cstdio>
#include <string>

#include "tests/support/scenario.h"
#include "tests/support/scenario_files.h"

#ifdef _WIN32
static const char MODULE_SUFFIX[] = ".dll";
#else
static const char MODULE_SUFFIX[] = ".so";
#endif

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIR_WITH_MODULES SCENARIO...\n", argv[0]);
        return 2;
    }
    // File names are bytes of the system's code page, as the modules and
    // LoadLibrary read them: the runner's own file calls convert them the
    // same way only under the system's locale (the C locale maps no byte
    // above 0x7F).
    setlocale(LC_CTYPE, "");
    std::string folder = argv[1];
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += folder_separator();
    ScenarioModules modules = scenario_modules_from_files(folder + "Quillgate" + MODULE_SUFFIX,
                                                          folder + "Quillpost" + MODULE_SUFFIX);
    int passed = 0;
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        std::string report;
        int ok = run_scenario_file(argv[i], modules, &report);
        // The modules print diagnostics on the same stdout; each verdict
        // starts a line of its own after a blank line and is flushed at once,
        // so a crash in a later scenario leaves the earlier verdicts readable.
        printf("\n%s %s\n", ok ? "PASS" : "FAIL", argv[i]);
        if (!ok) fputs(report.c_str(), stdout);
        fflush(stdout);
        (ok ? passed : failed) += 1;
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
