// The configuration check behind quillcheck: reads a modules folder's
// system.ini and data files with the modules' own readers and says what each
// module took, and where the file does not mean what it seems to say.
#pragma once
#include <string>

struct ConfigCheck {
    std::string report;  // the text to print
    int warnings = 0;    // things that work, but not as the file seems to say
    int errors = 0;      // the modules would not start as intended
};

constexpr int CHECK_CLEAN = 0;
constexpr int CHECK_WARNINGS = 1;
constexpr int CHECK_ERRORS = 2;

// Checks `folder` (the folder that holds system.ini and the modules).
ConfigCheck check_modules_folder(const std::string& folder);

// The exit status for a check: CHECK_ERRORS, CHECK_WARNINGS or CHECK_CLEAN.
int check_status(const ConfigCheck& check);
