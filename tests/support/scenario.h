// The scenario runner: reads a scenario file (format in
// tests/scenarios/README.md), plays it against the modules through the test
// servers, and compares every expect block with the transcript.
#pragma once
#include <string>

#include "tests/support/extension_test_server.h"
#include "tests/support/filter_test_server.h"

// How the runner reaches the modules. For a module given as a file
// (filter_file / extension_file not empty) the file is copied into the
// scenario's folder and loaded from there, and its table is taken from its
// exports; otherwise the table's functions are used as they are (linked in).
struct ScenarioModules {
    FilterModuleTable filter{};
    ExtensionModuleTable extension{};
    std::string filter_file;
    std::string extension_file;
};

// The modules given as files, for the real shared objects or DLLs.
ScenarioModules scenario_modules_from_files(const std::string& filter_file,
                                            const std::string& extension_file);

// Plays the scenario file in a fresh temporary module folder, which is
// removed afterwards. Returns 1 when every expect block matched; otherwise 0
// with a readable report in *diff (expected and actual lines, scenario line
// numbers). Errors in the scenario itself also fail with a report.
int run_scenario_file(const std::string& path, const ScenarioModules& modules, std::string* diff);

// Same for scenario text held in memory; `name` labels the report.
int run_scenario_text(const std::string& name, const std::string& text, const ScenarioModules& modules,
                      std::string* diff);
