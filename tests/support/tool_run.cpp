/*
 * Builds a shell command that sends the program's output and errors to two files in a temporary
 * folder, then reads both back.
 */
#include "tests/support/tool_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/test_files.h"

ToolRun run_tool(const std::string& program, const std::string& arguments) {
    TempFolder folder;
    const std::string out = folder.file("stdout"), err = folder.file("stderr");
    const std::string command = "'" + program + "' " + arguments + " >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    // A program ended by a signal reports -1.
    return ToolRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}
