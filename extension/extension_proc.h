// The request handler's records: the per-request ExecBlock that carries the
// child request's parameters, and the completion routine that releases it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/isapi.h"

constexpr int EXTENSION_MESSAGE_SIZE = 4096;  // the text handed to the log
constexpr int NOTICE_RESPONSE_SIZE = 4096;
// Largest form body that is gathered and filtered. Larger bodies, and bodies
// of unknown length (cbTotalBytes 0xFFFFFFFF), are refused.
constexpr uint32_t MAX_FILTERED_BODY = 16u * 1024u * 1024u;
// Longest child URL (path info, '?' and query string, without the NUL) of a
// filtered post; a longer one is refused rather than cut or passed on.
constexpr uint32_t MAX_CHILD_URL = 65535;

struct ExecBlockHead {
    HSE_EXEC_URL_INFO* exec_url;
    HSE_EXEC_URL_ENTITY_INFO* entity;
    char* url_area;
    unsigned char* decode_area;
    unsigned char* body_area;
    DWORD body_length;  // of the rebuilt body
};

// One zero-filled heap block per request that is handed on or filtered; IIS
// reads it while the child request runs, and it is freed in one piece. It
// comes in two sizes that share their first two members:
//  - the pass-on block (PassOnBlock): only head.exec_url is set, every field
//    of the exec-URL record is zero, so the child request is the current URL
//    unchanged;
//  - the filtered block: an ExecBlock followed in the same allocation by the
//    URL area (the child URL and a NUL), the decode area (longest raw value L
//    and a NUL) and the body area (3 x body bytes, since every value byte may
//    take three, and a NUL).
struct PassOnBlock {
    ExecBlockHead head;
    HSE_EXEC_URL_INFO exec_url;
};

struct ExecBlock {
    ExecBlockHead head;
    HSE_EXEC_URL_INFO exec_url;
    HSE_EXEC_URL_ENTITY_INFO entity;
};

static_assert(offsetof(PassOnBlock, exec_url) == offsetof(ExecBlock, exec_url));
// On the 32-bit server every head word and record field is four bytes: the
// pass-on block is 48 bytes and the filtered block 56 before its three areas.
static_assert(sizeof(void*) != 4 || sizeof(PassOnBlock) == 48);
static_assert(sizeof(void*) != 4 || sizeof(ExecBlock) == 56);

// Bytes of the filtered block for a child URL of `url_length` bytes and a body
// of `body_length` bytes whose longest raw value has `longest` bytes, computed
// in 64 bits.
uint64_t filtered_block_size(uint32_t url_length, uint32_t body_length, int32_t longest);

// Completion routine of a child request: frees the ExecBlock given as its
// context, then tells IIS the session is done. Ignores the byte count and
// the error code.
VOID WINAPI on_exec_url_complete(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD bytes,
                                 DWORD error);
