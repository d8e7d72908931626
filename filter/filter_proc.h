// The filter's two entry points as plain functions, so that tests can drive
// the filter linked in as well as loaded as a module. filter_entry.cpp
// exports them under the host's names.
#pragma once
#include "platform/isapi.h"

BOOL filter_version(HTTP_FILTER_VERSION* version);
DWORD filter_proc(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type, LPVOID notification);
