// Plays scenario files against the module files of one folder and prints
// PASS or FAIL per file, with the runner's report under each failure.
// Exits with 0 when every scenario passed.
//
//   scenario_driver DIR_WITH_MODULES SCENARIO...
//
// DIR_WITH_MODULES holds Quillgate and Quillpost (.dll on Windows, .so
// elsewhere); each scenario copies them into its own folder and loads them
// from there.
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
    std::string folder = argv[1];
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += folder_separator();
    ScenarioModules modules = scenario_modules_from_files(folder + "Quillgate" + MODULE_SUFFIX,
                                                          folder + "Quillpost" + MODULE_SUFFIX);
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        std::string report;
        int passed = run_scenario_file(argv[i], modules, &report);
        printf("%s %s\n", passed ? "PASS" : "FAIL", argv[i]);
        if (!passed) {
            fputs(report.c_str(), stdout);
            ++failed;
        }
        fflush(stdout);
    }
    printf("%d of %d scenarios passed\n", argc - 2 - failed, argc - 2);
    return failed ? 1 : 0;
}
