// Loading the two modules the way the web server loads its DLLs: dlopen runs
// each module's start-up (its attach hook), then the version entry is called
// once; dlclose at the end runs its stop.
#pragma once
#include <functional>
#include <string>

#include "platform/isapi.h"

using GetFilterVersionFn = BOOL(WINAPI*)(HTTP_FILTER_VERSION*);
using HttpFilterProcFn = DWORD(WINAPI*)(HTTP_FILTER_CONTEXT*, DWORD, LPVOID);
using TerminateFilterFn = BOOL(WINAPI*)(DWORD);
using GetExtensionVersionFn = BOOL(WINAPI*)(HSE_VERSION_INFO*);
using HttpExtensionProcFn = DWORD(WINAPI*)(EXTENSION_CONTROL_BLOCK*);
using TerminateExtensionFn = BOOL(WINAPI*)(DWORD);

struct LoadedModules {
    void* filter_handle = nullptr;
    HttpFilterProcFn filter_proc = nullptr;
    TerminateFilterFn terminate_filter = nullptr;
    DWORD filter_flags = 0;  // notifications the filter asked for

    void* extension_handle = nullptr;
    HttpExtensionProcFn extension_proc = nullptr;
    TerminateExtensionFn terminate_extension = nullptr;

    bool has_filter() const { return filter_proc != nullptr; }
    bool has_extension() const { return extension_proc != nullptr; }
    bool wants(DWORD notification) const { return has_filter() && (filter_flags & notification); }
};

// Where the loader's lines go (what was loaded, why a module was refused),
// one line at a time without its end.
using ModuleReport = std::function<void(const std::string& line)>;
// quillhost's report: "quillhost: LINE" on standard error.
void report_to_stderr(const std::string& line);

// Loads DIR/Quillgate.so and DIR/Quillpost.so. A module that is missing,
// unreadable, not a whole shared object of this machine, lacks its entry
// points or refuses its version call is an error: returns false after
// reporting why. Only the extension may be absent, and only when
// `extension_required` is false.
bool load_modules(const std::string& dir, LoadedModules& modules, bool extension_required = true,
                  const ModuleReport& report = report_to_stderr);

// Checks, before dlopen maps it, that `file` is a readable regular file that
// holds a whole ELF shared object of this machine: every segment the loader
// maps and the header tables lie inside the file. (A cut-off file would be
// mapped past its end, and the first touch of the missing part ends the
// process with SIGBUS.) Returns true, or false with the reason in `why`.
bool module_file_is_whole(const std::string& file, std::string& why);

// The site folder must not hold the modules folder: the configuration, the
// logs and the dictionary would be served as pages. Both are resolved
// (symbolic links followed) before they are compared. Reports why and returns
// false when it does.
bool site_keeps_out_modules(const std::string& root, const std::string& modules_dir,
                            const ModuleReport& report = report_to_stderr);

// Calls the modules' optional terminate entries and unloads both.
void unload_modules(LoadedModules& modules);
