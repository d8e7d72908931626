// The module's load and unload hooks. A module names its start and stop
// functions once:
//
//     MODULE_ENTRY(filter_attach, filter_stop)
//
// start receives the full name of the module's own file (empty when it cannot
// be had or does not fit in 260 bytes) when the module is attached to the
// process; stop runs when it is detached. On Windows this is DllMain; on
// Linux the shared object's constructor and destructor.
#pragma once
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#define MODULE_ENTRY(start, stop)                                                      \
    extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {                  \
        static char module_entry_file[260];                                            \
        if (reason == DLL_PROCESS_ATTACH) {                                            \
            if (!platform_module_file_name((const void*)&DllMain, module_entry_file,   \
                                           sizeof module_entry_file))                  \
                module_entry_file[0] = 0;                                              \
            start(module_entry_file);                                                  \
        } else if (reason == DLL_PROCESS_DETACH) {                                     \
            stop();                                                                    \
        }                                                                              \
        return TRUE;                                                                   \
    }
#else
#define MODULE_ENTRY(start, stop)                                                      \
    __attribute__((constructor)) static void module_entry_attach() {                 \
        static char module_entry_file[260];                                            \
        if (!platform_module_file_name((const void*)&module_entry_attach,              \
                                       module_entry_file, sizeof module_entry_file))   \
            module_entry_file[0] = 0;                                                  \
        start(module_entry_file);                                                      \
    }                                                                                  \
    __attribute__((destructor)) static void module_entry_detach() { stop(); }
#endif
