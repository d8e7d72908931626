// Quillpost's exports and its load and unload hooks.
#include "common/url_helpers.h"
#include "extension/extension_module.h"
#include "extension/extension_state.h"
#include "platform/module_entry.h"

MODULE_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) { return extension_version(info); }
MODULE_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) { return extension_proc(ecb); }

namespace {

// Started on the folder of the module's own file (empty when it cannot be had).
void extension_attach(const char* module_file) {
    char folder[EXTENSION_PATH_SIZE];
    module_folder_of(module_file, folder, sizeof folder);
    extension_start(folder);
}

}  // namespace
MODULE_ENTRY(extension_attach, extension_stop)
