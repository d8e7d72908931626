/*
 * Loads the filter and the extension as shared objects and unloads them again. load_modules checks
 * the folder, then load_filter and load_extension each check the file with module_file_is_whole
 * before dlopen, look up the entry points, call the version entry and fill LoadedModules. A
 * failure after the filter has loaded unloads it through unload_modules, so the caller never gets
 * half a pair. Every message goes to the caller's ModuleReport through say, and
 * site_keeps_out_modules compares the resolved site and modules folders.
 */
#include "module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// TerminateExtension's "must unload" flag: the server is going away.
constexpr DWORD TERM_MUST_UNLOAD = 1;

// One line of the loader's report, formatted as printf does (the values are
// file names and messages, never a format).
template <class... Args>
void say(const ModuleReport& report, const char* format, Args... args) {
    // With a null buffer snprintf only counts: "cannot load %s: %s" with "a.so" and "x" gives 19.
    // A negative count is a formatting failure, and nothing is reported then.
    int needed = std::snprintf(nullptr, 0, format, args...);
    if (needed < 0) return;
    // The extra byte takes the NUL that snprintf always writes. pop_back drops it, so the line
    // holds exactly `needed` characters.
    std::string line(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, args...);
    line.pop_back();
    report(line);
}

template <class Fn>
Fn symbol(void* handle, const char* name) {
    // dlsym gives NULL for a name the object does not export, and callers test for that.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool read_at(int fd, void* out, size_t size, off_t offset) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = ::pread(fd, bytes, size, offset);
        // A read cut short by a signal is retried. A short read advances and goes on. A result of
        // 0 means the file ended before `size` bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// True when [offset, offset + count * entry) lies inside a file of `size`.
bool table_inside(uint64_t offset, uint64_t count, uint64_t entry, uint64_t size) {
    // Dividing instead of multiplying keeps count * entry from overflowing. With size 1000, count
    // 10 and entry 200, 200 > 100, so it returns false. A count of 0 only needs offset <= size.
    if (count != 0 && entry > (size / count)) return false;
    // offset <= size is tested first, so size - offset cannot wrap below zero.
    return offset <= size && count * entry <= size - offset;
}

// The module's start-up runs inside dlopen: first make sure it can load.
bool check_module(const std::filesystem::path& file, const ModuleReport& report) {
    std::string why;
    // This runs before dlopen because dlopen already runs the module's start-up code on the file
    // it maps.
    if (module_file_is_whole(file.string(), why)) return true;
    say(report, "cannot load %s: %s", file.c_str(), why.c_str());
    return false;
}

bool load_filter(const std::filesystem::path& file, LoadedModules& modules, const ModuleReport& report) {
    if (!check_module(file, report)) return false;
    // RTLD_NOW resolves every symbol here, so a missing one fails the load instead of a later
    // call. RTLD_LOCAL keeps the module's symbols out of lookups for other objects.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        say(report, "cannot load %s: %s", file.c_str(), dlerror());
        return false;
    }
    auto get_version = symbol<GetFilterVersionFn>(handle, "GetFilterVersion");
    auto proc = symbol<HttpFilterProcFn>(handle, "HttpFilterProc");
    if (!get_version || !proc) {
        say(report, "%s lacks GetFilterVersion or HttpFilterProc", file.c_str());
        dlclose(handle);
        return false;
    }
    HTTP_FILTER_VERSION version{};
    // The filter sees the server's revision in the same structure it fills in.
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;
    if (!get_version(&version)) {
        say(report, "%s refused to load (GetFilterVersion)", file.c_str());
        dlclose(handle);
        return false;
    }
    // The module filled the description itself. The last byte is forced to NUL so that %s in say
    // stops inside the array.
    version.lpszFilterDesc[sizeof version.lpszFilterDesc - 1] = 0;
    modules.filter_handle = handle;
    modules.filter_proc = proc;
    // TerminateFilter is optional: NULL when it is absent, and unload_modules checks for that.
    modules.terminate_filter = symbol<TerminateFilterFn>(handle, "TerminateFilter");
    // wants() tests notifications against these flags.
    modules.filter_flags = version.dwFlags;
    say(report, "filter \"%s\" loaded, notifications 0x%X", version.lpszFilterDesc,
                 static_cast<unsigned>(version.dwFlags));
    return true;
}

bool load_extension(const std::filesystem::path& file, LoadedModules& modules,
                    const ModuleReport& report) {
    if (!check_module(file, report)) return false;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        say(report, "cannot load %s: %s", file.c_str(), dlerror());
        return false;
    }
    auto get_version = symbol<GetExtensionVersionFn>(handle, "GetExtensionVersion");
    auto proc = symbol<HttpExtensionProcFn>(handle, "HttpExtensionProc");
    if (!get_version || !proc) {
        say(report, "%s lacks GetExtensionVersion or HttpExtensionProc",
                     file.c_str());
        dlclose(handle);
        return false;
    }
    HSE_VERSION_INFO version{};
    if (!get_version(&version)) {
        say(report, "%s refused to load (GetExtensionVersion)", file.c_str());
        dlclose(handle);
        return false;
    }
    // The same NUL guard for the extension's description.
    version.lpszExtensionDesc[sizeof version.lpszExtensionDesc - 1] = 0;
    modules.extension_handle = handle;
    modules.extension_proc = proc;
    // Optional, like TerminateFilter.
    modules.terminate_extension = symbol<TerminateExtensionFn>(handle, "TerminateExtension");
    say(report, "extension \"%s\" loaded", version.lpszExtensionDesc);
    return true;
}

}  // namespace

void report_to_stderr(const std::string& line) { std::fprintf(stderr, "quillhost: %s\n", line.c_str()); }

bool module_file_is_whole(const std::string& file, std::string& why) {
    // O_NONBLOCK keeps open from waiting on a FIFO or device. Such files are then turned away as
    // not regular.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = false;
    ElfW(Ehdr) header{};
    // fstat on the descriptor checks the same file that is then read, not whatever the name points
    // to later.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (!read_at(fd, &header, sizeof header, 0)) {
        why = "too short to be a shared object (truncated?)";
    } else if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
    } else if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
               header.e_type != ET_DYN ||
               header.e_phentsize != sizeof(ElfW(Phdr))) {
        // The class must match the pointer width of this process (ELFCLASS64 for 8-byte pointers).
        // e_phentsize must equal sizeof(Phdr) so the table reads straight into the vector below.
        why = "not a shared object for this machine";
    } else {
        uint64_t size = static_cast<uint64_t>(info.st_size);
        // One entry per program header. This is read only after table_inside has placed the table
        // within the file.
        std::vector<ElfW(Phdr)> segments(header.e_phnum);
        // The section header table is checked only when e_shoff is nonzero, which means the object
        // has one.
        if (!table_inside(header.e_phoff, header.e_phnum, sizeof(ElfW(Phdr)), size) ||
            (header.e_shoff != 0 &&
             !table_inside(header.e_shoff, header.e_shnum, header.e_shentsize, size)) ||
            !read_at(fd, segments.data(), segments.size() * sizeof(ElfW(Phdr)),
                     static_cast<off_t>(header.e_phoff))) {
            why = "its header tables run past the end of the file (truncated?)";
        } else {
            ok = true;
            for (const ElfW(Phdr)& segment : segments) {
                // PT_NULL entries describe nothing to map.
                if (segment.p_type == PT_NULL) continue;
                // With a count of 1 this tests p_offset + p_filesz <= size without overflow. For
                // size 4096, offset 4000 and filesz 200, 200 > 96, so the file is reported as cut
                // off.
                if (!table_inside(segment.p_offset, 1, segment.p_filesz, size)) {
                    why = "a segment runs past the end of the file (truncated?)";
                    ok = false;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return ok;
}

bool site_keeps_out_modules(const std::string& root, const std::string& modules_dir,
                            const ModuleReport& report) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // canonical follows symbolic links and fails when the path does not exist.
    fs::path site = fs::canonical(root, ec);
    if (ec) {
        say(report, "site folder %s does not exist", root.c_str());
        return false;
    }
    // A modules folder that does not exist is reported by the loader.
    fs::path modules = fs::canonical(modules_dir, ec);
    // A modules folder that does not exist is not refused here; load_modules reports it.
    if (ec) return true;
    // The paths are compared component by component. For /srv/www and /srv/www/mods every site
    // component matches, so `end` reaches site.end() and the site is refused. /srv/www against
    // /srv/wwwmods differs at the last component, and the same folder for both is refused too.
    auto [end, rest] = std::mismatch(site.begin(), site.end(), modules.begin(), modules.end());
    if (end != site.end()) return true;
    say(report, "the site folder %s holds the modules folder %s; their system.ini, "
                 "logs and data files would be served",
                 site.c_str(), modules.c_str());
    return false;
}

bool load_modules(const std::string& dir, LoadedModules& modules, bool extension_required,
                  const ModuleReport& report) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // absolute does not follow links; it only makes a relative dir absolute against the working
    // directory.
    fs::path folder = fs::absolute(dir, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        say(report, "modules folder %s does not exist", dir.c_str());
        return false;
    }
    fs::path filter = folder / "Quillgate.so";
    fs::path extension = folder / "Quillpost.so";
    // Without the filter nothing is loaded at all.
    if (!fs::exists(filter, ec)) {
        say(report, "no Quillgate.so in %s; the site is not served unfiltered",
                     folder.c_str());
        return false;
    }
    // From here on the filter is loaded, and every failure below must unload it before returning
    // false.
    if (!load_filter(filter, modules, report)) return false;
    if (!fs::exists(extension, ec)) {
        if (extension_required) {
            say(report, "no Quillpost.so in %s (--without-extension serves without it)",
                         folder.c_str());
            unload_modules(modules);
            return false;
        }
        say(report, "no Quillpost.so in %s; serving without the extension",
                     folder.c_str());
        // Success with the filter alone: has_extension() stays false.
        return true;
    }
    if (!load_extension(extension, modules, report)) {
        unload_modules(modules);
        return false;
    }
    return true;
}

// The extension is ended first with TERM_MUST_UNLOAD, then the filter with 0. Each terminate entry
// runs only when the module exported it.
void unload_modules(LoadedModules& modules) {
    if (modules.extension_handle) {
        if (modules.terminate_extension) modules.terminate_extension(TERM_MUST_UNLOAD);
        dlclose(modules.extension_handle);
    }
    if (modules.filter_handle) {
        if (modules.terminate_filter) modules.terminate_filter(0);
        dlclose(modules.filter_handle);
    }
    // The reset leaves null handles, so a second call does nothing and has_filter() is false.
    modules = LoadedModules{};
}
