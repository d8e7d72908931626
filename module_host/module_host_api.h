/*
 * The C face of module_host, for servers written in C (the nginx module).
 * A QuillModules is one loaded pair of modules; a QuillRequest is one
 * request's filter context, its request and response records and the
 * extension's child request. Every call returns 0 or a pointer on success
 * and -1 or NULL when memory ran out or an argument is missing; nothing
 * throws. Strings go in with their length and are copied.
 */
#ifndef QUILL_MODULE_HOST_API_H
#define QUILL_MODULE_HOST_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuillModules QuillModules;
typedef struct QuillRequest QuillRequest;

/* What a notification asks of the server. */
#define QUILL_NEXT 0      /* go on */
#define QUILL_FINISHED 1  /* end the request unserved and close its connection */

/* The notifications a server may ask about (the filter's flags). */
#define QUILL_NOTIFY_PREPROC_HEADERS 0x00004000u
#define QUILL_NOTIFY_URL_MAP 0x00001000u
#define QUILL_NOTIFY_SEND_RESPONSE 0x00000040u
#define QUILL_NOTIFY_SEND_RAW_DATA 0x00000400u
#define QUILL_NOTIFY_END_OF_REQUEST 0x00000080u

/* Loads dir/Quillgate.so and dir/Quillpost.so (the latter only when
 * `with_extension`). On failure returns NULL with the reason, naming the
 * file, in `error` (cut to `error_size`). */
QuillModules *quill_modules_load(const char *dir, int with_extension, char *error, size_t error_size);
void quill_modules_unload(QuillModules *modules);
int quill_modules_wants(const QuillModules *modules, unsigned notification);
int quill_modules_have_extension(const QuillModules *modules);

/* Whether the filter may pause a response (its throttle) for the file at
 * `path`: download control is on in system.ini and the suffix is listed.
 * Such responses are best passed to SEND_RAW_DATA off the event loop. */
int quill_modules_may_pause(const QuillModules *modules, const char *path, size_t path_len);
/* Whether SEND_RAW_DATA may read or change a response of `content_type`
 * that is not paused: the advertisement or the word filter is on and the
 * type is HTML. Other bodies pass the filter unchanged and may skip it. */
int quill_modules_touches_type(const QuillModules *modules, const char *content_type, size_t len);

/* `alloc` serves the filter's AllocMem (a request pool); NULL uses memory
 * that quill_request_free releases. */
QuillRequest *quill_request_new(const QuillModules *modules, void *(*alloc)(void *context, size_t size),
                                void *alloc_context);
void quill_request_free(QuillRequest *request);

int quill_request_set_connection(QuillRequest *request, const char *remote_addr, size_t remote_addr_len,
                                 unsigned remote_port, const char *local_addr, size_t local_addr_len,
                                 unsigned local_port, int secure);
/* The request line: method, target (path with its query, as the client sent
 * it) and version ("HTTP/1.1"). */
int quill_request_set_line(QuillRequest *request, const char *method, size_t method_len, const char *target,
                           size_t target_len, const char *version, size_t version_len);
int quill_request_add_header(QuillRequest *request, const char *name, size_t name_len, const char *value,
                             size_t value_len);
int quill_request_append_body(QuillRequest *request, const char *data, size_t size);
/* The target and method as the filter left them. */
const char *quill_request_target(const QuillRequest *request, size_t *len);
const char *quill_request_method(const QuillRequest *request, size_t *len);

/* Each returns QUILL_NEXT or QUILL_FINISHED. */
int quill_notify_preproc_headers(QuillRequest *request);
/* `path` is the file the server would serve for `url`; afterwards
 * quill_request_physical_path gives the path the filter left. */
int quill_notify_url_map(QuillRequest *request, const char *url, size_t url_len, const char *path,
                         size_t path_len);
const char *quill_request_physical_path(const QuillRequest *request, size_t *len);

/* SEND_RESPONSE: the response fields are given one by one, then the
 * notification; afterwards they are read back by index, as the filter left
 * them (changed, removed or added). */
void quill_response_clear(QuillRequest *request);
int quill_response_add(QuillRequest *request, const char *name, size_t name_len, const char *value,
                       size_t value_len);
int quill_notify_send_response(QuillRequest *request, unsigned status);
size_t quill_response_count(const QuillRequest *request);
int quill_response_field(const QuillRequest *request, size_t index, const char **name, size_t *name_len,
                         const char **value, size_t *value_len);

/* SEND_RAW_DATA over `*used` bytes at `*data` in a buffer of `*capacity`:
 * the filter may change them in place or point *data at a buffer of its own
 * (from `alloc`), with the sizes updated. */
int quill_notify_send_raw_data(QuillRequest *request, char **data, size_t *used, size_t *capacity);
int quill_notify_end_of_request(QuillRequest *request);

/* The extension. `write_client` sends the extension's own bytes (through
 * SEND_RAW_DATA, as the server's answer) and returns 0, or -1 when the
 * client is gone. */
typedef struct {
    unsigned status;    /* HttpExtensionProc's return */
    int child_started;  /* a child request was asked for: its method, target and body below */
    int wrote;          /* the extension wrote bytes of its own */
} QuillExtensionOutcome;

#define QUILL_HSE_STATUS_SUCCESS 1u
#define QUILL_HSE_STATUS_PENDING 3u
#define QUILL_HSE_STATUS_ERROR 4u

int quill_call_extension(QuillRequest *request, int (*write_client)(void *context, const char *data, size_t size),
                         void *context, QuillExtensionOutcome *outcome);
const char *quill_child_method(const QuillRequest *request, size_t *len);
const char *quill_child_target(const QuillRequest *request, size_t *len);
const char *quill_child_body(const QuillRequest *request, size_t *len);
const char *quill_request_body(const QuillRequest *request, size_t *len);

#ifdef __cplusplus
}
#endif

#endif
