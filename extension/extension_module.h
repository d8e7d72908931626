// Quillpost's entry points and start-up as plain functions, so that tests can
// drive the extension linked in as well as loaded as a module.
// extension_entry.cpp exports them under the host's names.
#pragma once
#include "platform/isapi.h"

BOOL extension_version(HSE_VERSION_INFO* info);
DWORD extension_proc(EXTENSION_CONTROL_BLOCK* ecb);

// Start-up and shut-down with the module's folder (ending in its separator).
int extension_start(const char* folder);
void extension_stop();
