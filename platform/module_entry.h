// The module's load and unload hooks. A module names its start and stop
// functions once:
//
//     MODULE_ENTRY(filter_start, filter_stop)
//
// start receives the module's folder (drive and directory of the module file,
// ending in the path separator) when the module is attached to the process;
// stop runs when it is detached. On Windows this is DllMain; on Linux the
// shared object's constructor and destructor.
#pragma once
#include "platform/platform.h"

// Fills `folder` (260 bytes) from the module file that holds `address`.
// Returns 1, or 0 when the file name cannot be had or does not fit.
int module_folder_of(const void* address, char* folder, size_t folder_size);

#ifdef _WIN32
#include <windows.h>
#define MODULE_ENTRY(start, stop)                                                      \
    extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {                  \
        static char module_entry_folder[260];                                          \
        if (reason == DLL_PROCESS_ATTACH) {                                            \
            if (!module_folder_of((const void*)&DllMain, module_entry_folder,          \
                                  sizeof module_entry_folder))                         \
                module_entry_folder[0] = 0;                                            \
            start(module_entry_folder);                                                \
        } else if (reason == DLL_PROCESS_DETACH) {                                     \
            stop();                                                                    \
        }                                                                              \
        return TRUE;                                                                   \
    }
#else
#define MODULE_ENTRY(start, stop)                                                      \
    __attribute__((constructor)) static void module_entry_attach() {                 \
        static char module_entry_folder[260];                                          \
        if (!module_folder_of((const void*)&module_entry_attach, module_entry_folder,  \
                              sizeof module_entry_folder))                             \
            module_entry_folder[0] = 0;                                                \
        start(module_entry_folder);                                                    \
    }                                                                                  \
    __attribute__((destructor)) static void module_entry_detach() { stop(); }
#endif
