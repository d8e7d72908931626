/*
 * Loads the two modules and resolves their entry points into a LoadedModules. load_modules checks
 * the folder, then runs load_filter for Quillgate.so and load_extension for Quillpost.so, each
 * only when the file exists. The struct is filled only after a module's version call succeeds. If
 * the extension fails, the already loaded filter is unloaded, so the caller never gets half a set.
 * unload_modules calls the optional terminate entries and unloads the extension before the filter,
 * the reverse of loading. It then resets the struct.
 */
#include "module_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

namespace {

// TerminateExtension's "must unload" flag: the server is going away.
constexpr DWORD TERM_MUST_UNLOAD = 1;

// dlsym yields null for a missing name, so every caller tests the result.
template <class Fn>
Fn symbol(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

bool load_filter(const std::filesystem::path& file, LoadedModules& modules) {
    // RTLD_NOW makes a missing dependency fail here rather than at the first call. RTLD_LOCAL
    // keeps this module's symbols from satisfying the other module's.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "quillhost: cannot load %s: %s\n", file.c_str(), dlerror());
        return false;
    }
    auto get_version = symbol<GetFilterVersionFn>(handle, "GetFilterVersion");
    auto proc = symbol<HttpFilterProcFn>(handle, "HttpFilterProc");
    if (!get_version || !proc) {
        std::fprintf(stderr, "quillhost: %s lacks GetFilterVersion or HttpFilterProc\n", file.c_str());
        dlclose(handle);
        return false;
    }
    HTTP_FILTER_VERSION version{};
    // The host's filter revision is set before the call, since the filter reads it while filling
    // the rest.
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;
    // A FALSE return is a refusal; the handle is closed so nothing of the module stays loaded.
    if (!get_version(&version)) {
        std::fprintf(stderr, "quillhost: %s refused to load (GetFilterVersion)\n", file.c_str());
        dlclose(handle);
        return false;
    }
    // The module fills this fixed array itself, so its last byte is forced to end the string
    // before the %s print.
    version.lpszFilterDesc[sizeof version.lpszFilterDesc - 1] = 0;
    modules.filter_handle = handle;
    modules.filter_proc = proc;
    // Optional; unload_modules checks for null before calling.
    modules.terminate_filter = symbol<TerminateFilterFn>(handle, "TerminateFilter");
    // Kept for LoadedModules::wants, which tests single notification bits against it.
    modules.filter_flags = version.dwFlags;
    std::fprintf(stderr, "quillhost: filter \"%s\" loaded, notifications 0x%X\n", version.lpszFilterDesc,
                 static_cast<unsigned>(version.dwFlags));
    return true;
}

bool load_extension(const std::filesystem::path& file, LoadedModules& modules) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "quillhost: cannot load %s: %s\n", file.c_str(), dlerror());
        return false;
    }
    auto get_version = symbol<GetExtensionVersionFn>(handle, "GetExtensionVersion");
    auto proc = symbol<HttpExtensionProcFn>(handle, "HttpExtensionProc");
    if (!get_version || !proc) {
        std::fprintf(stderr, "quillhost: %s lacks GetExtensionVersion or HttpExtensionProc\n",
                     file.c_str());
        dlclose(handle);
        return false;
    }
    HSE_VERSION_INFO version{};
    if (!get_version(&version)) {
        std::fprintf(stderr, "quillhost: %s refused to load (GetExtensionVersion)\n", file.c_str());
        dlclose(handle);
        return false;
    }
    // Forces the module-filled description to end within its array before printing.
    version.lpszExtensionDesc[sizeof version.lpszExtensionDesc - 1] = 0;
    modules.extension_handle = handle;
    modules.extension_proc = proc;
    // Optional, like the filter's terminate entry.
    modules.terminate_extension = symbol<TerminateExtensionFn>(handle, "TerminateExtension");
    std::fprintf(stderr, "quillhost: extension \"%s\" loaded\n", version.lpszExtensionDesc);
    return true;
}

}  // namespace

bool load_modules(const std::string& dir, LoadedModules& modules) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Made absolute so the messages and dlopen see a full path. Any filesystem error counts as a
    // missing folder.
    fs::path folder = fs::absolute(dir, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        std::fprintf(stderr, "quillhost: modules folder %s does not exist\n", dir.c_str());
        return false;
    }
    fs::path filter = folder / "Quillgate.so";
    fs::path extension = folder / "Quillpost.so";
    // An error from exists is treated as the file being absent, so the host runs without that
    // module.
    if (fs::exists(filter, ec)) {
        if (!load_filter(filter, modules)) return false;
    } else {
        std::fprintf(stderr, "quillhost: no Quillgate.so in %s; serving without the filter\n",
                     folder.c_str());
    }
    if (fs::exists(extension, ec)) {
        if (!load_extension(extension, modules)) {
            // The filter may already be loaded at this point; unloading it leaves modules empty on
            // this failure path too.
            unload_modules(modules);
            return false;
        }
    } else {
        std::fprintf(stderr, "quillhost: no Quillpost.so in %s; serving without the extension\n",
                     folder.c_str());
    }
    return true;
}

void unload_modules(LoadedModules& modules) {
    if (modules.extension_handle) {
        // The extension is told it must unload, then closed before the filter.
        if (modules.terminate_extension) modules.terminate_extension(TERM_MUST_UNLOAD);
        dlclose(modules.extension_handle);
    }
    if (modules.filter_handle) {
        // The filter's terminate entry gets 0 as its argument.
        if (modules.terminate_filter) modules.terminate_filter(0);
        dlclose(modules.filter_handle);
    }
    // Resets every field, so has_filter and has_extension turn false and a second call does
    // nothing.
    modules = LoadedModules{};
}
