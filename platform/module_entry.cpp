// The module's folder: drive and directory of its own file.
#include "platform/module_entry.h"

#include <cstdio>

#include "common/url_helpers.h"

// Finds the folder of the module that holds `address`: the platform gives the module's full file
// name, split_file_path takes its drive and directory, and the two are joined into `folder`, which
// is left empty on any failure.
constexpr size_t MODULE_NAME_SIZE = 260;

int module_folder_of(const void* address, char* folder, size_t folder_size) {
    if (!folder || folder_size == 0) return 0;
    folder[0] = 0;
    char file_name[MODULE_NAME_SIZE];
    if (platform_module_file_name(address, file_name, sizeof file_name) == 0) return 0;
    char drive[MODULE_NAME_SIZE];
    char dir[MODULE_NAME_SIZE];
    split_file_path(file_name, drive, sizeof drive, dir, sizeof dir, nullptr, 0, nullptr, 0);
    int written = snprintf(folder, folder_size, "%s%s", drive, dir);
    // A result that would be cut off counts as failure, so callers get either the whole folder or
    // an empty string and 0.
    if (written < 0 || static_cast<size_t>(written) >= folder_size) {
        folder[0] = 0;
        return 0;
    }
    return 1;
}
