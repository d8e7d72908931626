#include <cstring>

#include "extension/extension_module.h"

BOOL extension_version(HSE_VERSION_INFO* info) {
    info->dwExtensionVersion = MAKELONG(0, 6);
    strncpy(info->lpszExtensionDesc, "zdn url EXT", HSE_MAX_EXT_DLL_NAME_LEN - 1);
    info->lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = 0;
    return TRUE;
}
DWORD extension_proc(EXTENSION_CONTROL_BLOCK*) { return HSE_STATUS_ERROR; }
int extension_start(const char*) { return 1; }
void extension_stop() {}
