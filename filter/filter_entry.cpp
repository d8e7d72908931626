// Quillgate's exports and its load and unload hooks.
#include "common/url_helpers.h"
#include "filter/filter_counts.h"
#include "filter/filter_proc.h"
#include "filter/filter_state.h"
#include "platform/module_entry.h"

MODULE_EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) { return filter_version(version); }

MODULE_EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type,
                                          LPVOID notification) {
    return filter_proc(pfc, notification_type, notification);
}

// Not in Quillgate.def: only the Linux module exports it, for quillhost.
MODULE_EXPORT int WINAPI QuillgateCounts(FilterCounts* counts) { return read_filter_counts(counts); }

namespace {

// Started on the folder of the module's own file (empty when it cannot be had).
void filter_attach(const char* module_file) {
    char folder[MODULE_PATH_SIZE];
    module_folder_of(module_file, folder, sizeof folder);
    filter_start(folder);
}

}  // namespace
MODULE_ENTRY(filter_attach, filter_stop)
