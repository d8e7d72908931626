// Runs a built tool program the way a shell does, for the tool tests.
#pragma once
#include <string>

struct ToolRun {
    int status;  // the exit status, -1 when the program did not exit
    std::string out;
    std::string err;
};

// Runs `program` (quoted here) with `arguments`, shell words the caller
// quotes; its standard output and standard error are kept apart.
ToolRun run_tool(const std::string& program, const std::string& arguments);
