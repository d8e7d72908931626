// The four programs' command lines alike: --version names the program and
// the release, an unknown option is called one (not "needs a value"), and a
// value may be joined to its option with '='.
#include <gtest/gtest.h>

#include <string>

#include "common/version.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_run.h"

namespace {

const char* const PROGRAMS[] = {"host/quillhost", "tools/quilldict", "tools/quilllog", "tools/quillcheck"};

std::string program_path(const std::string& program) { return std::string(QUILL_BINARY_DIR) + "/" + program; }

std::string program_name(const std::string& program) { return program.substr(program.find('/') + 1); }

TEST(CommandLines, VersionNamesProgramAndRelease) {
    for (const char* program : PROGRAMS) {
        for (const char* option : {"--version", "-V"}) {
            const ToolRun run = run_tool(program_path(program), option);
            EXPECT_EQ(run.status, 0) << program << " " << option << ": " << run.err;
            EXPECT_EQ(run.out, program_name(program) + " " + QUILL_VERSION + "\n") << program;
        }
    }
}

TEST(CommandLines, UnknownOptionIsCalledOne) {
    for (const char* program : PROGRAMS) {
        for (const char* arguments : {"--bogus", "--bogus x", "--bogus=x"}) {
            const ToolRun run = run_tool(program_path(program), arguments);
            EXPECT_EQ(run.status, 2) << program << " " << arguments;
            EXPECT_NE(run.err.find("unknown option --bogus"), std::string::npos)
                << program << " " << arguments << ": " << run.err;
        }
    }
}

TEST(CommandLines, ValueJoinedWithEquals) {
    TempFolder folder;
    const std::string log = folder.file("Bastiel.log"), page = folder.file("report.html");
    write_file(log, "Bast:datetime=\"12/14/26 09:05:03\"\r\r\naccess deny! ip=1.2.3.4 url=/a\r\r\n");
    const ToolRun report = run_tool(program_path("tools/quilllog"), "report '" + log + "' --output='" + page + "'");
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(read_file(page).find("<html"), std::string::npos);

    // quillhost takes --modules=DIR: the refusal is about the folder's
    // contents, not the option.
    const ToolRun host = run_tool(program_path("host/quillhost"),
                                  "--modules='" + folder.path + "' --root='" + folder.path + "site' --listen=127.0.0.1:1");
    EXPECT_NE(host.status, 0);
    EXPECT_EQ(host.err.find("option"), std::string::npos) << host.err;
}

}  // namespace
