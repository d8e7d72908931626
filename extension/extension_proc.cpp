// The extension's request handler: every request goes back to IIS as a child
// request; form posts first have their body gathered, filtered and rebuilt,
// or are answered with the notice page when a word was found and the
// configuration asks for it.
#include "extension/extension_proc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text_utils.h"
#include "extension/extension_module.h"
#include "extension/extension_state.h"
#include "extension/form_filter.h"
#include "platform/platform.h"

namespace {

// "文件post" (a file post) and CR LF: logged for multipart bodies, which are
// handed on unfiltered.
const char MULTIPART_POST_MESSAGE[] = "\xCE\xC4\xBC\xFE" "post\r\n";

// "输入内容包含非法词汇!" (the input contains forbidden words), 21 GBK bytes.
const char BLOCK_NOTICE_TEXT[] =
    "\xCA\xE4\xC8\xEB\xC4\xDA\xC8\xDD\xB0\xFC\xBA\xAC\xB7\xC7\xB7\xA8\xB4\xCA\xBB\xE3!";

}  // namespace

BOOL extension_version(HSE_VERSION_INFO* info) {
    info->dwExtensionVersion = MAKELONG(0, 6);
    copy_text(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "zdn url EXT");
    return TRUE;
}

uint64_t filtered_block_size(uint32_t url_length, uint32_t body_length, int32_t longest) {
    uint64_t url_area = uint64_t{url_length} + 1;
    uint64_t decode_area = static_cast<uint64_t>(longest > 0 ? longest : 0) + 1;
    uint64_t body_area = 3 * uint64_t{body_length} + 1;
    return sizeof(ExecBlock) + url_area + decode_area + body_area;
}

VOID WINAPI on_exec_url_complete(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD, DWORD) {
    free(context);
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

namespace {

// Whether the content type is that of a form: it begins with
// "application/x-www-form-urlencoded" in any case, whatever follows
// (parameters such as "; charset=UTF-8", or anything else). Frameworks that
// test the type by its start read such a body as a form, so it is filtered
// like one rather than handed on unmasked.
int is_form_content_type(const char* content_type) {
    return starts_with_ignore_case(content_type, "application/x-www-form-urlencoded");
}

// Whether the request is a form post to filter: the switch is on, the method
// begins with "post" (in any case) and the content type is a form's. Every
// other body (JSON, XML, binary, file uploads) is handed on unchanged; a
// multipart post is logged. The length test comes first, so a content type
// under 12 characters is never logged.
int is_form_post(const EXTENSION_CONTROL_BLOCK* ecb) {
    if (!extension_config || !extension_config->allow_filt_post) return 0;
    if (!ecb->lpszMethod || !starts_with_ignore_case(ecb->lpszMethod, "post")) return 0;
    const char* content_type = ecb->lpszContentType ? ecb->lpszContentType : "";
    if (strlen(content_type) < 12) return 0;
    if (is_form_content_type(content_type)) return 1;
    if (starts_with_ignore_case(content_type, "multipart/")) write_post_log(MULTIPART_POST_MESSAGE);
    return 0;
}

// The query string of the request, empty when there is none.
const char* query_of(const EXTENSION_CONTROL_BLOCK* ecb) {
    return ecb->lpszQueryString ? ecb->lpszQueryString : "";
}

// Writes the child URL into `area` (url_length + 1 bytes): the path info, then
// '?' and the query string when there is one.
void write_child_url(const EXTENSION_CONTROL_BLOCK* ecb, char* area, size_t url_length) {
    const char* path_info = ecb->lpszPathInfo ? ecb->lpszPathInfo : "";
    const char* query = query_of(ecb);
    size_t path_length = strlen(path_info);
    memcpy(area, path_info, path_length);
    if (query[0]) {
        area[path_length] = '?';
        memcpy(area + path_length + 1, query, url_length - path_length - 1);
    }
    area[url_length] = 0;
}

// Installs the completion routine with the block as its context and starts
// the child request. On failure the block is freed here; on success it
// belongs to the completion routine.
DWORD start_child_request(EXTENSION_CONTROL_BLOCK* ecb, void* block,
                                 HSE_EXEC_URL_INFO* exec_url) {
    const char* failure = nullptr;
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                                    reinterpret_cast<LPVOID>(&on_exec_url_complete), nullptr,
                                    static_cast<LPDWORD>(block))) {
        failure = "io error!";
    } else if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, exec_url, nullptr,
                                           nullptr)) {
        failure = "exec error!";
    }
    if (!failure) return HSE_STATUS_PENDING;
    write_post_log(failure);
    free(block);
    return HSE_STATUS_ERROR;
}

// Executes the current URL again with nothing changed.
DWORD hand_on(EXTENSION_CONTROL_BLOCK* ecb) {
    auto* block = static_cast<PassOnBlock*>(calloc(1, sizeof(PassOnBlock)));
    if (!block) return HSE_STATUS_ERROR;
    block->head.exec_url = &block->exec_url;
    return start_child_request(ecb, block, &block->exec_url);
}

// Fills `buffer` (cbTotalBytes bytes, the first cbAvailable already there)
// with the rest of the body through ReadClient. Returns 0 when the body
// cannot be completed; only a failed ReadClient is logged.
int read_rest_of_body(EXTENSION_CONTROL_BLOCK* ecb, unsigned char* buffer) {
    DWORD total = ecb->cbTotalBytes;
    DWORD received = ecb->cbAvailable;
    while (received < total) {
        DWORD size = total - received;
        if (!ecb->ReadClient(ecb->ConnID, buffer + received, &size)) {
            char message[EXTENSION_MESSAGE_SIZE];
            snprintf(message, sizeof message, "errorno:%d",
                     static_cast<int>(platform_get_last_error()));
            write_post_log(message);
            return 0;
        }
        // No byte, or more than was asked for, cannot complete the body.
        if (size == 0 || size > total - received) return 0;
        received += size;
    }
    return 1;
}

// The whole body: IIS's own buffer when it holds all of it (*owned stays
// null), else a heap buffer filled by ReadClient (*owned, the caller frees
// it). Returns 0 on failure, with nothing left allocated.
int gather_body(EXTENSION_CONTROL_BLOCK* ecb, const unsigned char** body,
                       unsigned char** owned) {
    DWORD total = ecb->cbTotalBytes;
    DWORD have = ecb->cbAvailable;
    *owned = nullptr;
    if (have > total) return 0;
    if (have == total) {
        *body = ecb->lpbData;
        return 1;
    }
    auto* buffer = static_cast<unsigned char*>(calloc(total, 1));
    if (!buffer) return 0;
    if (have > 0) memcpy(buffer, ecb->lpbData, have);
    if (!read_rest_of_body(ecb, buffer)) {
        free(buffer);
        return 0;
    }
    *body = buffer;
    *owned = buffer;
    return 1;
}

// Builds the notice page and sends it in one synchronous write; the result of
// the write is not looked at.
void send_notice(EXTENSION_CONTROL_BLOCK* ecb) {
    char response[NOTICE_RESPONSE_SIZE];
    int length = snprintf(response, sizeof response,
                          "HTTP/1.1 200 Ok\r\nContent-Length: %d\r\nConnection: close\r\n"
                          "Content-Type: text/html\r\n\r\n%s",
                          static_cast<int>(strlen(BLOCK_NOTICE_TEXT)), BLOCK_NOTICE_TEXT);
    DWORD bytes = static_cast<DWORD>(length);
    ecb->WriteClient(ecb->ConnID, response, &bytes, HSE_IO_SYNC);
}

// Allocates the zero-filled filtered block for a child URL of `url_length`
// bytes, a body of cbTotalBytes and a longest raw value of `longest` bytes,
// and sets its head, its child URL and its exec-URL record. Null when memory
// is short.
ExecBlock* new_filtered_block(const EXTENSION_CONTROL_BLOCK* ecb, uint32_t url_length,
                                     int32_t longest) {
    uint64_t block_size = filtered_block_size(url_length, ecb->cbTotalBytes, longest);
    if (block_size > SIZE_MAX) return nullptr;
    auto* block = static_cast<ExecBlock*>(calloc(1, static_cast<size_t>(block_size)));
    if (!block) return nullptr;
    char* url_area = reinterpret_cast<char*>(block) + sizeof(ExecBlock);
    unsigned char* decode_area = reinterpret_cast<unsigned char*>(url_area) + url_length + 1;
    block->head.exec_url = &block->exec_url;
    block->head.entity = &block->entity;
    block->head.url_area = url_area;
    block->head.decode_area = decode_area;
    block->head.body_area = decode_area + longest + 1;
    write_child_url(ecb, url_area, url_length);
    block->exec_url.pszUrl = url_area;
    block->exec_url.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;
    block->exec_url.pEntity = &block->entity;
    return block;
}

// Parses the gathered body, allocates the filtered block and rebuilds the
// body into it with every dictionary word masked; *hits gets the highest
// count of words in one field. Null when memory is short. The body is only
// read: it stays with its owner.
ExecBlock* filter_form_body(const EXTENSION_CONTROL_BLOCK* ecb, uint32_t url_length,
                                   const unsigned char* body, int* hits) {
    auto total = static_cast<int32_t>(ecb->cbTotalBytes);
    // The handler's own table serves most bodies; one with more fields gets a
    // table sized from its '=' and '&' counts, so every field reaches the
    // rebuilt body.
    FormField table[MAX_FORM_FIELDS];
    FormField* fields = table;
    FormField* heap_fields = nullptr;
    int32_t capacity = form_field_bound(body, total);
    if (capacity > MAX_FORM_FIELDS) {
        heap_fields = static_cast<FormField*>(calloc(static_cast<size_t>(capacity),
                                                     sizeof(FormField)));
        if (!heap_fields) return nullptr;
        fields = heap_fields;
    } else {
        capacity = MAX_FORM_FIELDS;
    }
    int32_t longest = 0;
    int32_t count = parse_form_body(body, total, fields, capacity, &longest);

    ExecBlock* block = new_filtered_block(ecb, url_length, longest);
    if (block) {
        int32_t body_length = 0;
        *hits = filter_form_fields(fields, count, block->head.decode_area, block->head.body_area,
                                   &body_length, extension_dictionary, char_frequency);
        block->head.body_length = static_cast<DWORD>(body_length);
        block->entity.cbAvailable = static_cast<DWORD>(body_length);
        block->entity.lpbData = block->head.body_area;
    }
    free(heap_fields);
    return block;
}

// Logs the filtered post, then answers with the notice page (the block is
// freed here) or starts the child request with the rebuilt body.
DWORD pass_filtered_post(EXTENSION_CONTROL_BLOCK* ecb, ExecBlock* block, int hits) {
    char message[EXTENSION_MESSAGE_SIZE];
    snprintf(message, sizeof message, "\r\ntonum=%u curnum=%u\r\n",
             static_cast<unsigned>(ecb->cbTotalBytes), static_cast<unsigned>(ecb->cbAvailable));
    write_post_log(message);

    if (hits >= 1 && extension_config->allow_filt_post_action) {
        send_notice(ecb);
        free(block);
        return HSE_STATUS_SUCCESS;
    }
    return start_child_request(ecb, block, &block->exec_url);
}

}  // namespace

DWORD extension_proc(EXTENSION_CONTROL_BLOCK* ecb) {
    if (!is_form_post(ecb)) return hand_on(ecb);
    // Refused before anything is allocated: a body beyond the cap, including
    // one of unknown length (0xFFFFFFFF), would need a block of several times
    // its size.
    char message[EXTENSION_MESSAGE_SIZE];
    if (ecb->cbTotalBytes > MAX_FILTERED_BODY) {
        snprintf(message, sizeof message, "post body too large:%u",
                 static_cast<unsigned>(ecb->cbTotalBytes));
        write_post_log(message);
        return HSE_STATUS_ERROR;
    }
    // The child URL keeps the query string and is never cut: one too long to
    // carry is refused, body unread, rather than passed on unfiltered.
    size_t path_length = strlen(ecb->lpszPathInfo ? ecb->lpszPathInfo : "");
    size_t query_length = strlen(query_of(ecb));
    uint64_t url_length = uint64_t{path_length} + (query_length ? 1 + query_length : 0);
    if (url_length > MAX_CHILD_URL) {
        unsigned shown = url_length < UINT32_MAX ? static_cast<unsigned>(url_length) : UINT32_MAX;
        snprintf(message, sizeof message, "post url too long:%u", shown);
        write_post_log(message);
        return HSE_STATUS_ERROR;
    }
    const unsigned char* body = nullptr;
    unsigned char* owned = nullptr;
    if (!gather_body(ecb, &body, &owned)) return HSE_STATUS_ERROR;
    int hits = 0;
    ExecBlock* block = filter_form_body(ecb, static_cast<uint32_t>(url_length), body, &hits);
    // The gathered body has served its purpose whatever came of it: its one
    // owner frees it here, before the child request runs.
    free(owned);
    if (!block) return HSE_STATUS_ERROR;
    return pass_filtered_post(ecb, block, hits);
}
