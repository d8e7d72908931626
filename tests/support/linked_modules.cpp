/*
 * Builds the module tables for a test program that links the filter and extension in, so the
 * scenario runner calls their entry points and their start and stop functions directly instead of
 * loading a module file.
 */
#include "tests/support/linked_modules.h"

#include "extension/extension_module.h"
#include "filter/filter_proc.h"
#include "filter/filter_state.h"
#include "platform/platform.h"

namespace {

// Wraps each plain entry point so the table gets a function with the WINAPI calling convention
// that its slot type names.
BOOL WINAPI linked_filter_version(HTTP_FILTER_VERSION* version) { return filter_version(version); }
DWORD WINAPI linked_filter_proc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID notification) {
    return filter_proc(pfc, type, notification);
}
BOOL WINAPI linked_extension_version(HSE_VERSION_INFO* info) { return extension_version(info); }
DWORD WINAPI linked_extension_proc(EXTENSION_CONTROL_BLOCK* ecb) { return extension_proc(ecb); }

}  // namespace

ScenarioModules linked_scenario_modules() {
    ScenarioModules modules;
    modules.filter = FilterModuleTable{linked_filter_version, linked_filter_proc, filter_start, filter_stop,
                                       platform_set_last_error};
    modules.extension = ExtensionModuleTable{linked_extension_version, linked_extension_proc, extension_start,
                                             extension_stop, platform_set_last_error};
    return modules;
}
