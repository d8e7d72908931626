// Loading the two modules the way the web server loads its DLLs: dlopen runs
// each module's start-up (its attach hook), then the version entry is called
// once; dlclose at the end runs its stop.
#pragma once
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

// Loads DIR/Quillgate.so and DIR/Quillpost.so, each when present. A module that
// is present but cannot be loaded, lacks its entry points or refuses its
// version call is an error: returns false after printing why.
bool load_modules(const std::string& dir, LoadedModules& modules);

// Calls the modules' optional terminate entries and unloads both.
void unload_modules(LoadedModules& modules);
