// Every scenario file below tests/scenarios/ as one test, with the modules
// linked in; one scenario again through the real shared objects; and the
// runner's own report when a scenario's expectation is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/linked_modules.h"
#include "tests/support/scenario.h"
#include "tests/support/scenario_files.h"

namespace {

const std::string SCENARIO_DIR = std::string(QUILL_SOURCE_DIR) + "/tests/scenarios/";

std::vector<std::string> scenario_files() { return find_files_below(SCENARIO_DIR, ".scn"); }

// "filter/keep_alive" for .../tests/scenarios/filter/keep_alive.scn, as a
// test name: letters, digits and '_' only.
std::string test_name_of(const std::string& path) {
    std::string name = path.substr(SCENARIO_DIR.size());
    name = name.substr(0, name.size() - 4);
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class ScenarioFile : public testing::TestWithParam<std::string> {};

TEST_P(ScenarioFile, Passes) {
    std::string diff;
    EXPECT_TRUE(run_scenario_file(GetParam(), linked_scenario_modules(), &diff)) << diff;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioFile, testing::ValuesIn(scenario_files()),
                         [](const testing::TestParamInfo<std::string>& info) { return test_name_of(info.param); });

// The real shared objects, copied into the scenario's folder and loaded from
// there, as the web server loads them.
TEST(ScenarioModulesAsFiles, ModulesLoadedFromTheirFolder) {
    ScenarioModules modules = scenario_modules_from_files(QUILL_FILTER_MODULE, QUILL_EXTENSION_MODULE);
    for (const char* scenario : {"filter/loaded_module.scn", "both/child_through_filter.scn", "both/module_folder.scn",
                                 "extension/read_client_error.scn"}) {
        std::string diff;
        EXPECT_TRUE(run_scenario_file(SCENARIO_DIR + scenario, modules, &diff)) << diff;
    }
}

// A wrong expectation fails, and the report names the expect block's line,
// keeps the lines that matched, and shows the wrong and the missing line.
TEST(ScenarioRunner, WrongExpectationFailsWithALineByLineReport) {
    const std::string scenario =
        "title wrong on purpose\n"
        "module filter\n"
        "file system.ini\n"
        "    $allow_request_method = \"GET\"\n"
        "    #\n"
        "request GET /a.htm\n"
        "expect\n"
        "    preproc -> next\n"
        "    url_map C:\\site\\b.htm -> next\n"
        "    send_response 200 -> next\n";
    std::string diff;
    EXPECT_FALSE(run_scenario_text("wrong.scn", scenario, linked_scenario_modules(), &diff));
    EXPECT_NE(diff.find("wrong.scn:7: expect block does not match (expected 3 lines, got 7)"), std::string::npos)
        << diff;
    EXPECT_NE(diff.find("    8     preproc -> next\n"
                        "  - 9     url_map C:\\site\\b.htm -> next\n"
                        "  +       url_map C:\\\\site\\\\a.htm -> next\n"
                        "    10    send_response 200 -> next\n"),
              std::string::npos)
        << diff;
    EXPECT_NE(diff.find("  +       end_of_request -> next\n"), std::string::npos) << diff;
}

// "served PATH" stands for the five lines of a page served plainly, under the
// scenario's own site root; a different page does not match it.
TEST(ScenarioRunner, ServedLineStandsForAPlainlyServedPage) {
    auto scenario = [](const std::string& served) {
        return "title served\n"
               "module filter\n"
               "site-root D:\\www\n"
               "file system.ini\n"
               "    $allow_request_method = \"GET\"\n"
               "    #\n"
               "request GET /dir/a.htm?x=1\n"
               "expect\n"
               "    preproc -> next\n"
               "    served " + served + "\n"
               "    end_of_request -> next\n";
    };
    std::string diff;
    EXPECT_TRUE(run_scenario_text("served.scn", scenario("/dir/a.htm"), linked_scenario_modules(), &diff))
        << diff;
    EXPECT_FALSE(run_scenario_text("served.scn", scenario("/dir/b.htm"), linked_scenario_modules(), &diff));
    EXPECT_NE(diff.find("  - 10    url_map D:\\\\www\\\\dir\\\\b.htm -> next\n"), std::string::npos) << diff;
    EXPECT_NE(diff.find("  +       url_map D:\\\\www\\\\dir\\\\a.htm -> next\n"), std::string::npos) << diff;
}

}  // namespace
