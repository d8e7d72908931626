// Process-wide state of Quillgate, created by filter_start and released by
// filter_stop. Read-only while requests run, except:
//   - client_table (client_table.h): its chains and the flood fields of its
//     slots under the client lock of each address (one of its chain locks),
//     its entry count under its own lock;
//   - conn_count of the client slots, under download_lock (a shared client
//     table's own download lock, client_download_lock);
//   - the log file, under its own lock.
// Lock order: a client lock, then the client table's own lock, then (only
// tried, never waited for) another client lock; or a client lock, then the
// overflow entry's lock. The log lock may be taken while any of them is
// held, never the reverse; the download lock is released before anything is
// logged and never nests. With $client_table_file the client table and its
// locks are shared by every process that names the file (client_table_file.h).
#pragma once
#include <cstdint>

#include "common/key_table.h"
#include "common/word_lists.h"
#include "filter/client_table.h"
#include "filter/filter_config.h"
#include "platform/platform.h"

constexpr int MODULE_PATH_SIZE = 260;

extern FilterConfig* filter_config;
extern char module_folder[MODULE_PATH_SIZE];

extern PlatformLock* download_lock;

extern FilterDictionary* filter_dictionary;
extern KeyTable* injection_list;

// Builds module_folder + relative into `path` (MODULE_PATH_SIZE bytes).
// Returns 1, or 0 (path emptied) when it does not fit or module_folder is
// empty: such a file is treated as missing rather than opened under a cut
// name or in the current folder.
int module_file_path(const char* relative, char* path);

// Start-up and shut-down with the module's folder (ending in its separator).
// filter_start always reports success; what could not be loaded is logged.
int filter_start(const char* folder);
void filter_stop();
