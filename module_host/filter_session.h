// The filter's view of one connection: the HTTP_FILTER_CONTEXT whose
// pFilterContext lives as long as the connection, the AllocMem arena, and the
// callbacks that read and change the current request and response. The
// notifications of one connection never overlap, so nothing here locks.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "filter_context.h"
#include "module_loader.h"
#include "platform/isapi.h"
#include "request_state.h"

// The AllocMem memory of one connection: blocks handed out piece by piece and
// reused from request to request, released with the connection. Not
// zero-filled: the filter clears what it uses.
struct FilterArena {
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0;
    };
    std::vector<Block> blocks;
    size_t current = 0;  // block being handed out
    size_t used = 0;  // bytes of it handed out
    size_t handed_out = 0;  // bytes handed out for this request
};

struct FilterSession {
    HTTP_FILTER_CONTEXT pfc{};  // ServerContext points back at this session
    const LoadedModules* modules = nullptr;
    const ConnectionInfo* connection = nullptr;
    RequestState* request = nullptr;  // request being served
    HeaderList* response_headers = nullptr;  // set during SEND_RESPONSE only
    FilterArena arena;
    // A server that gives AllocMem memory of its own (a request's pool) sets
    // this; it returns nullptr when it has none. Otherwise the arena serves.
    void* (*alloc_hook)(void* context, size_t size) = nullptr;
    void* alloc_context = nullptr;
};

// Everything AllocMem may hand out for one request; past it AllocMem fails.
constexpr size_t FILTER_ARENA_LIMIT = 64u * 1024 * 1024;

// Starts a request's AllocMem memory over. The filter reaches memory it took
// for an earlier request only through pFilterContext, which it replaces at
// the next PREPROC_HEADERS before reading it, and the host has copied every
// block it was handed out; so the blocks are reused from the start rather
// than kept until the connection closes.
void filter_arena_reset(FilterSession& session);
// Gives every block of the arena back, for a connection that waits for its
// next request, so that an idle connection holds none; the next request takes
// blocks afresh. pFilterContext, which points into the arena, is cleared with
// it: the filter sets it at the next PREPROC_HEADERS before reading it.
void filter_arena_release(FilterSession& session);

void filter_session_open(FilterSession& session, const LoadedModules& modules,
                         const ConnectionInfo& connection);
// END_OF_NET_SESSION, then the arena is released.
void filter_session_close(FilterSession& session);

// Each returns the filter's status, SF_STATUS_REQ_NEXT_NOTIFICATION when the
// filter did not ask for the notification or no filter is loaded.
DWORD notify_preproc_headers(FilterSession& session);
// `physical_path` is offered in a buffer the filter may read (and change).
DWORD notify_url_map(FilterSession& session, const std::string& url, std::string& physical_path);
DWORD notify_send_response(FilterSession& session, unsigned status, HeaderList& headers);
DWORD notify_send_raw_data(FilterSession& session, HTTP_FILTER_RAW_DATA& raw);
DWORD notify_end_of_request(FilterSession& session);
