// Quillpost's exports and its load and unload hooks.
#include "extension/extension_module.h"
#include "platform/module_entry.h"

MODULE_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) { return extension_version(info); }
MODULE_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) { return extension_proc(ecb); }

static void extension_attach(const char* folder) { extension_start(folder); }
MODULE_ENTRY(extension_attach, extension_stop)
