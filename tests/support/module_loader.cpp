/*
 * Puts the system loader behind one opaque handle: LoadLibraryA, GetProcAddress and FreeLibrary on
 * Windows, and dlopen, dlsym and dlclose elsewhere. Each successful load_module returns a heap
 * LoadedModule that unload_module both closes and deletes. host_set_last_error gives the runner
 * the function that sets the thread's last error, as a loaded module reads it.
 */
#include "tests/support/module_loader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>

#include <cerrno>
#endif

struct LoadedModule {
#ifdef _WIN32
    HMODULE handle;
#else
    void* handle;
#endif
};

#ifdef _WIN32

LoadedModule* load_module(const std::string& path, std::string* error) {
    HMODULE handle = LoadLibraryA(path.c_str());
    if (!handle) {
        // The numeric GetLastError code goes into the message, because there is no text to report
        // here.
        if (error) *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
        return nullptr;
    }
    return new LoadedModule{handle};
}

void* module_symbol(LoadedModule* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module->handle, name));
}

void unload_module(LoadedModule* module) {
    if (!module) return;
    FreeLibrary(module->handle);
    delete module;
}

static void set_windows_last_error(uint32_t code) { SetLastError(code); }

void (*host_set_last_error())(uint32_t) { return set_windows_last_error; }

#else

LoadedModule* load_module(const std::string& path, std::string* error) {
    // RTLD_NOW resolves every symbol at load time, so an unresolved symbol makes the load fail
    // here rather than at a later call; RTLD_LOCAL keeps this module's symbols from binding other
    // loaded modules.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        // dlerror can return null, so a fixed message stands in.
        if (error) *error = reason ? reason : "dlopen failed";
        return nullptr;
    }
    return new LoadedModule{handle};
}

void* module_symbol(LoadedModule* module, const char* name) { return dlsym(module->handle, name); }

void unload_module(LoadedModule* module) {
    if (!module) return;
    dlclose(module->handle);
    delete module;
}

// The thread's last error is errno, shared with every loaded module.
static void set_errno_last_error(uint32_t code) { errno = static_cast<int>(code); }

void (*host_set_last_error())(uint32_t) { return set_errno_last_error; }

#endif
