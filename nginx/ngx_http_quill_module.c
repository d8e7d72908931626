
/*
 * Quillgate and Quillpost inside nginx: the modules are loaded once per
 * configuration and called at the matching points of nginx's processing:
 *
 *   PREPROC_HEADERS   server rewrite phase, before the location is chosen
 *   URL_MAP           precontent phase, with the file root/alias give
 *   HttpExtensionProc precontent phase, after URL_MAP, with the whole body
 *   SEND_RESPONSE     header filter
 *   SEND_RAW_DATA     header block and body filter, after chunked encoding
 *   END_OF_REQUEST    request pool cleanup, also when the client went away
 *
 * Everything that drives the modules (loading, the filter context and its
 * callbacks, the extension's control block) is module_host's C interface.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "module_host/module_host_api.h"


#if !(NGX_THREADS)
#error the module needs nginx built --with-threads (its throttle runs on a thread)
#endif


/* Size of the buffer quill_modules_load writes its failure reason into; a longer reason is cut. */
#define NGX_HTTP_QUILL_ERROR_SIZE  1024

/*
 * c->buffered: blocks wait for the filter's thread. A connection bit, as
 * gzip's, so that the filters above pass on the writer's empty calls.
 */
#define NGX_HTTP_QUILL_BUFFERED    0x40


/* One per configuration. modules is loaded in ngx_http_quill_init and unloaded by a cleanup on the
   configuration pool. extension_used is set when any quill_extension is on, so that loading then
   requires the extension. */
typedef struct {
    ngx_str_t           modules_dir;
    QuillModules       *modules;
    ngx_flag_t          extension_used;
} ngx_http_quill_main_conf_t;


/* enable and extension start as NGX_CONF_UNSET so that a location inherits them; the merge turns
   an unset value into off. */
typedef struct {
    ngx_flag_t          enable;
    ngx_flag_t          extension;
    ngx_flag_t          echo;
} ngx_http_quill_loc_conf_t;


/* One per client request, made in the server rewrite phase and kept on r->main. After an internal
   redirect it is found again through the request pool cleanup. Paused responses move through
   waiting, then task_in, then done. */
typedef struct {
    QuillRequest       *quill;
    ngx_http_request_t *request;
    ngx_chain_t        *written;        /* the extension's own bytes */
    /* Tail pointer for appending to `written` in constant time; it is reset whenever `written` is
       empty. */
    ngx_chain_t       **written_last;
    /* Switched to task_pool while the thread runs the filter, and back afterwards. */
    ngx_pool_t         *alloc_pool;     /* AllocMem: the request's pool */

    /* a response the filter may pause goes through it on a thread */
    ngx_pool_t         *task_pool;      /* AllocMem while on the thread */
    /* Copied links from the body filter, gathered while a batch is on the thread. */
    ngx_chain_t        *waiting;        /* blocks not yet given to the filter */
    ngx_chain_t        *task_in;        /* blocks on the thread */
    /* Output of the last batch, sent by the next call to the paused filter. */
    ngx_chain_t        *done;           /* blocks back from the thread */
    ngx_thread_task_t  *task;
    /* Set by the thread handler. NGX_ERROR fails the response once the task is back. */
    ngx_int_t           task_status;

    /* URL_MAP has been handled; it is set even when the filter does not ask for it. */
    unsigned            url_mapped:1;
    /* The mapped file's responses go through SEND_RAW_DATA on a thread. */
    unsigned            paused:1;
    /* A task is posted and has not come back yet; no second one is posted meanwhile. */
    unsigned            task_busy:1;
    /* HttpExtensionProc has been called; it is called at most once per request, redirects
       included. */
    unsigned            extension_done:1;
    /* Reading the body for the extension has started; the precontent handler then waits. */
    unsigned            reading_body:1;
    /* The body handler has run, so the precontent phase may go on. */
    unsigned            body_read:1;
    /* The extension's own bytes were sent as the answer, and they pass SEND_RAW_DATA. */
    unsigned            responded:1;
    /* SEND_RESPONSE chose to pass this body through SEND_RAW_DATA. */
    unsigned            raw_data:1;
} ngx_http_quill_ctx_t;


static ngx_int_t ngx_http_quill_preproc_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_quill_precontent_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_quill_echo_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_quill_header_filter(ngx_http_request_t *r);
static ngx_int_t ngx_http_quill_body_filter(ngx_http_request_t *r,
    ngx_chain_t *in);
static char *ngx_http_quill_extension(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_quill_echo(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static void *ngx_http_quill_create_main_conf(ngx_conf_t *cf);
static void *ngx_http_quill_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_quill_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static ngx_int_t ngx_http_quill_init(ngx_conf_t *cf);


/* quill_modules is allowed only at http level. quill and quill_extension are flags at any level.
   quill_echo takes no argument and makes the location's content handler the echo. */
static ngx_command_t  ngx_http_quill_commands[] = {

    { ngx_string("quill_modules"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_http_quill_main_conf_t, modules_dir),
      NULL },

    { ngx_string("quill"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_conf_set_flag_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_quill_loc_conf_t, enable),
      NULL },

    { ngx_string("quill_extension"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_http_quill_extension,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_quill_loc_conf_t, extension),
      NULL },

    { ngx_string("quill_echo"),
      NGX_HTTP_LOC_CONF|NGX_CONF_NOARGS,
      ngx_http_quill_echo,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_quill_module_ctx = {
    NULL,                                  /* preconfiguration */
    ngx_http_quill_init,                   /* postconfiguration */

    ngx_http_quill_create_main_conf,       /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_quill_create_loc_conf,        /* create location configuration */
    ngx_http_quill_merge_loc_conf          /* merge location configuration */
};


ngx_module_t  ngx_http_quill_module = {
    NGX_MODULE_V1,
    &ngx_http_quill_module_ctx,            /* module context */
    ngx_http_quill_commands,               /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/*
 * The HTTP/2 header filter writes a stream's header without calling the
 * filters after it, so the filter has a second header filter for streams,
 * placed above it in the module order (nginx/config).
 */

static ngx_int_t ngx_http_quill_v2_init(ngx_conf_t *cf);


/* Its only work is the postconfiguration that puts the stream header filter in place. */
static ngx_http_module_t  ngx_http_quill_v2_module_ctx = {
    NULL,                                  /* preconfiguration */
    ngx_http_quill_v2_init,                /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


ngx_module_t  ngx_http_quill_v2_module = {
    NGX_MODULE_V1,
    &ngx_http_quill_v2_module_ctx,         /* module context */
    NULL,                                  /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/* Set at configuration time to the filters that were at the top when this module inserted itself. */
static ngx_http_output_header_filter_pt  ngx_http_next_header_filter;
static ngx_http_output_header_filter_pt  ngx_http_quill_v2_next_header_filter;
static ngx_http_output_body_filter_pt    ngx_http_next_body_filter;


/* Runs when the request pool is destroyed, also when the client went away, so END_OF_REQUEST
   reaches the filter there. Clearing quill makes a second call return at once. */
static void
ngx_http_quill_cleanup(void *data)
{
    ngx_http_quill_ctx_t  *ctx = data;

    if (ctx->quill == NULL) {
        return;
    }

    (void) quill_notify_end_of_request(ctx->quill);
    /* The quill request is freed before task_pool; memory the filter took on the thread stays
       valid until then. */
    quill_request_free(ctx->quill);
    ctx->quill = NULL;

    if (ctx->task_pool) {
        ngx_destroy_pool(ctx->task_pool);
        ctx->task_pool = NULL;
    }
}


/*
 * An internal redirect (index, try_files, error_page) clears the modules'
 * contexts; the filter's request lives on, so it is found again through the
 * pool cleanup that ends it, as the realip module does.
 */

static ngx_http_quill_ctx_t *
ngx_http_quill_get_ctx(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t    *cln;
    ngx_http_quill_ctx_t  *ctx;

    /* The context lives on the main request, so subrequests and the main request share it. */
    ctx = ngx_http_get_module_ctx(r->main, ngx_http_quill_module);

    /* The cleanup list is searched only when a redirect or filter finalization may have cleared
       the contexts. The handler identifies this module's entry, and setting the context again
       makes later lookups direct. */
    if (ctx == NULL && (r->main->internal || r->main->filter_finalize)) {
        for (cln = r->main->pool->cleanup; cln; cln = cln->next) {
            if (cln->handler == ngx_http_quill_cleanup) {
                ctx = cln->data;
                ngx_http_set_ctx(r->main, ctx, ngx_http_quill_module);
                break;
            }
        }
    }

    return ctx;
}


/* The filter's AllocMem. Memory comes from alloc_pool and is released with that pool, not by the
   filter; on the thread that pool is task_pool. */
static void *
ngx_http_quill_alloc(void *context, size_t size)
{
    ngx_http_quill_ctx_t  *ctx = context;

    return ngx_palloc(ctx->alloc_pool, size);
}


/* Copies the connection's addresses and ports, the request line and each request header into the
   quill request. */
static ngx_int_t
ngx_http_quill_describe(ngx_http_request_t *r, QuillRequest *quill)
{
    u_char            *target, *p;
    size_t             len;
    ngx_str_t          local;
    ngx_uint_t         i;
    ngx_list_part_t   *part;
    ngx_table_elt_t   *h;
    ngx_connection_t  *c;
    u_char             addr[NGX_SOCKADDR_STRLEN];

    c = r->connection;

    /* Room for the local address in text form; ngx_connection_local_sockaddr fills it. */
    local.data = addr;
    local.len = NGX_SOCKADDR_STRLEN;

    if (ngx_connection_local_sockaddr(c, &local, 0) != NGX_OK) {
        return NGX_ERROR;
    }

    if (quill_request_set_connection(quill, (char *) c->addr_text.data,
                                     c->addr_text.len,
                                     ngx_inet_get_port(c->sockaddr),
                                     (char *) local.data, local.len,
                                     ngx_inet_get_port(c->local_sockaddr),
#if (NGX_HTTP_SSL)
                                     c->ssl != NULL
#else
                                     0
#endif
                                     ) != 0)
    {
        return NGX_ERROR;
    }

    /* the path as nginx serves it (escapes decoded, dot segments applied) */

    len = r->uri.len + (r->args.len ? 1 + r->args.len : 0);
    /* uri plus '?' and args when there are args: "/a/b" and "x=1" give 4 + 1 + 3 = 8 bytes. */
    target = ngx_pnalloc(r->pool, len);
    if (target == NULL) {
        return NGX_ERROR;
    }

    p = ngx_cpymem(target, r->uri.data, r->uri.len);
    if (r->args.len) {
        *p++ = '?';
        ngx_memcpy(p, r->args.data, r->args.len);
    }

    if (quill_request_set_line(quill, (char *) r->method_name.data,
                               r->method_name.len, (char *) target, len,
                               (char *) r->http_protocol.data,
                               r->http_protocol.len) != 0)
    {
        return NGX_ERROR;
    }

    /* nginx's header list is a chain of arrays. Once the index passes one part's nelts, the walk
       moves to the next part and starts at 0. */
    part = &r->headers_in.headers.part;
    h = part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = part->elts;
            i = 0;
        }

        if (quill_request_add_header(quill, (char *) h[i].key.data,
                                     h[i].key.len, (char *) h[i].value.data,
                                     h[i].value.len) != 0)
        {
            return NGX_ERROR;
        }
    }

    return NGX_OK;
}


/* A target the filter rewrote ("url") replaces the request's URI and args. */

static ngx_int_t
ngx_http_quill_take_target(ngx_http_request_t *r, const char *target,
    size_t len)
{
    u_char  *data, *question, *dst, *src;

    /* The copy lives in the request pool because r->args will point into it. */
    data = ngx_pnalloc(r->pool, len);
    if (data == NULL) {
        return NGX_ERROR;
    }

    ngx_memcpy(data, target, len);

    /* The first '?' splits path and args: "/a%20b?x=1" gives args "x=1" and a path unescaped to
       "/a b". */
    question = ngx_strlchr(data, data + len, '?');

    r->args.len = 0;
    r->args.data = NULL;

    if (question) {
        r->args.data = question + 1;
        r->args.len = data + len - (question + 1);
        len = question - data;
    }

    /* Unescaping never lengthens, so the escaped length is enough. */
    r->uri.data = ngx_pnalloc(r->pool, len);
    if (r->uri.data == NULL) {
        return NGX_ERROR;
    }

    dst = r->uri.data;
    src = data;
    ngx_unescape_uri(&dst, &src, len, NGX_UNESCAPE_URI);
    r->uri.len = dst - r->uri.data;

    /* r->unparsed_uri no longer matches r->uri once the URI is replaced. */
    r->valid_unparsed_uri = 0;
    /* The extension nginx uses to pick a MIME type is taken again from the new URI. */
    ngx_http_set_exten(r);

    return NGX_OK;
}


static ngx_int_t
ngx_http_quill_preproc_handler(ngx_http_request_t *r)
{
    int                          rc;
    size_t                       before_len, after_len;
    const char                  *after;
    u_char                      *before;
    ngx_pool_cleanup_t          *cln;
    ngx_http_quill_ctx_t        *ctx;
    ngx_http_quill_loc_conf_t   *qlcf;
    ngx_http_quill_main_conf_t  *qmcf;

    /* Only a client request that has not been redirected internally gets a filter context. */
    if (r != r->main || r->internal) {
        return NGX_DECLINED;
    }

    qlcf = ngx_http_get_module_loc_conf(r, ngx_http_quill_module);
    qmcf = ngx_http_get_module_main_conf(r, ngx_http_quill_module);

    /* An existing context means PREPROC_HEADERS has already run for this request. */
    if (!qlcf->enable || qmcf->modules == NULL
        || ngx_http_quill_get_ctx(r) != NULL)
    {
        return NGX_DECLINED;
    }

    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_quill_ctx_t));
    if (ctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* The cleanup is added before the quill request exists, so no allocation can fail between
       making that request and arranging its end. The handler is set only once quill exists, and
       nginx skips a cleanup that has no handler. */
    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->request = r;
    ctx->alloc_pool = r->pool;
    /* The filter's AllocMem draws from the request pool. */
    ctx->quill = quill_request_new(qmcf->modules, ngx_http_quill_alloc, ctx);
    if (ctx->quill == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    cln->handler = ngx_http_quill_cleanup;
    cln->data = ctx;
    ngx_http_set_ctx(r, ctx, ngx_http_quill_module);

    if (ngx_http_quill_describe(r, ctx->quill) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    (void) quill_request_target(ctx->quill, &before_len);
    /* A copy of the target before the notification, to compare with afterwards. */
    before = ngx_pnalloc(r->pool, before_len + 1);
    if (before == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    ngx_memcpy(before, quill_request_target(ctx->quill, NULL), before_len);

    rc = quill_notify_preproc_headers(ctx->quill);

    /* QUILL_FINISHED: nginx ends the request without a response and closes the connection. */
    if (rc == QUILL_FINISHED) {
        return NGX_HTTP_CLOSE;
    }

    /* Any value other than the two defined ones is treated as a failure. */
    if (rc != QUILL_NEXT) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    after = quill_request_target(ctx->quill, &after_len);

    /* Only a target the filter changed is taken, so an unchanged request keeps nginx's own URI,
       args and unparsed URI. */
    if (after_len != before_len || ngx_memcmp(after, before, after_len) != 0) {
        if (ngx_http_quill_take_target(r, after, after_len) != NGX_OK) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    /* DECLINED lets the phase's other handlers and nginx's location choice go on. */
    return NGX_DECLINED;
}


/* The extension's WriteClient: its bytes are the whole answer. */

static int
ngx_http_quill_write_client(void *context, const char *data, size_t size)
{
    /* The extension's WriteClient. The bytes are copied into a new request-pool buffer, since they
       belong to the extension, and appended to `written` for ngx_http_quill_send_written. It
       returns -1 only when memory runs out. */
    ngx_buf_t             *b;
    ngx_chain_t           *cl;
    ngx_http_quill_ctx_t  *ctx = context;

    /* Zero bytes add no buffer. */
    if (size == 0) {
        return 0;
    }

    b = ngx_create_temp_buf(ctx->request->pool, size);
    if (b == NULL) {
        return -1;
    }

    b->last = ngx_cpymem(b->pos, data, size);

    cl = ngx_alloc_chain_link(ctx->request->pool);
    if (cl == NULL) {
        return -1;
    }

    cl->buf = b;
    cl->next = NULL;

    /* The first append starts the tail at the head. */
    if (ctx->written == NULL) {
        ctx->written_last = &ctx->written;
    }

    *ctx->written_last = cl;
    ctx->written_last = &cl->next;

    return 0;
}


/* Gives the whole read body to the quill request. Memory buffers are passed directly, and buffers
   held in the temporary file are read in 8 KB blocks. Without a read body nothing is added. */
static ngx_int_t
ngx_http_quill_gather_body(ngx_http_request_t *r, ngx_http_quill_ctx_t *ctx)
{
    off_t         offset;
    size_t        size;
    ssize_t       n;
    ngx_buf_t    *b;
    ngx_chain_t  *cl;
    u_char        block[8192];

    if (r->request_body == NULL) {
        return NGX_OK;
    }

    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        b = cl->buf;

        if (!b->in_file) {
            if (quill_request_append_body(ctx->quill, (char *) b->pos,
                                          b->last - b->pos) != 0)
            {
                return NGX_ERROR;
            }
            continue;
        }

        /* For file_pos 0 and file_last 20000 the reads are 8192, 8192 and 3616 bytes. */
        for (offset = b->file_pos; offset < b->file_last; offset += n) {
            size = ngx_min((off_t) sizeof(block), b->file_last - offset);

            n = ngx_read_file(b->file, block, size, offset);
            /* A read of 0 means the file ended before file_last. */
            if (n <= 0) {
                return NGX_ERROR;
            }

            if (quill_request_append_body(ctx->quill, (char *) block, n) != 0) {
                return NGX_ERROR;
            }
        }
    }

    return NGX_OK;
}


/*
 * The child request's body replaces the one read: proxy_pass and
 * fastcgi_pass send it with its own length.
 */

static ngx_int_t
ngx_http_quill_replace_body(ngx_http_request_t *r, const char *body,
    size_t size)
{
    /* Puts the child request's body in place of the one read: a single last buffer, with no
       temporary file, and the length updated. */
    u_char           *p;
    ngx_buf_t        *b;
    ngx_chain_t      *cl;
    ngx_table_elt_t  *h;

    /* No body was read, so there is nothing to replace. */
    if (r->request_body == NULL) {
        return NGX_OK;
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_ERROR;
    }

    /* An empty child body still gets a buffer that carries last_buf but no data. */
    if (size) {
        b->start = ngx_pnalloc(r->pool, size);
        if (b->start == NULL) {
            return NGX_ERROR;
        }
        ngx_memcpy(b->start, body, size);
        b->pos = b->start;
        b->last = b->start + size;
        b->end = b->last;
        b->temporary = 1;
    }

    b->last_buf = 1;
    b->last_in_chain = 1;

    cl = ngx_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return NGX_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    r->request_body->bufs = cl;
    r->request_body->temp_file = NULL;
    /* content_length_n is what proxy_pass and fastcgi_pass send. */
    r->headers_in.content_length_n = size;

    /* A Content-Length header, when present, gets the new value as well: 5 bytes give "5". */
    h = r->headers_in.content_length;
    if (h) {
        p = ngx_pnalloc(r->pool, NGX_OFF_T_LEN);
        if (p == NULL) {
            return NGX_ERROR;
        }
        h->value.data = p;
        h->value.len = ngx_sprintf(p, "%O", (off_t) size) - p;
    }

    return NGX_OK;
}


/* Sends the extension's bytes as the whole response. Callers only call it with a non-empty
   `written`: the walk starts at the head and the last link gets last_buf. */
static ngx_int_t
ngx_http_quill_send_written(ngx_http_request_t *r, ngx_http_quill_ctx_t *ctx)
{
    ngx_int_t     rc;
    ngx_chain_t  *cl;

    for (cl = ctx->written; cl->next; cl = cl->next) { /* void */ }
    cl->buf->last_buf = 1;

    /* the extension's bytes carry their own status line and header */

    r->header_sent = 1;
    /* header_sent keeps nginx's header filter from running, since the bytes hold their own status
       line and header. With keepalive off the connection closes after them. */
    r->keepalive = 0;
    /* responded makes the body filter pass these bytes through SEND_RAW_DATA. */
    ctx->responded = 1;

    rc = ngx_http_output_filter(r, ctx->written);

    /* The request is finalized here, and NGX_DONE tells the caller that nothing is left to do. */
    ngx_http_finalize_request(r, rc);

    return NGX_DONE;
}


/*
 * HttpExtensionProc with the whole body. Returns NGX_DECLINED to go on
 * serving the request (the child request), NGX_DONE when the request was
 * answered or finalized here, or a status to finalize with.
 */

static ngx_int_t
ngx_http_quill_run_extension(ngx_http_request_t *r, ngx_http_quill_ctx_t *ctx)
{
    /* Gathers the body, calls the extension and acts on the outcome: its own bytes, a close or
       error, the same location with the child's body, or an internal redirect to the child's path. */
    size_t                 len, body_len, path_len;
    const char            *target, *body, *question;
    ngx_str_t              uri, args;
    QuillExtensionOutcome  outcome;

    /* Set first, so a precontent handler run again after a redirect or the body read does not call
       the extension twice. */
    ctx->extension_done = 1;

    if (ngx_http_quill_gather_body(r, ctx) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (quill_call_extension(ctx->quill, ngx_http_quill_write_client, ctx,
                             &outcome) != 0)
    {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* `wrote` with nothing gathered (only zero-length writes) falls through to the other outcomes. */
    if (outcome.wrote && ctx->written) {

        /* HTTP/1.x bytes: an HTTP/2 stream cannot carry them */

        if (r->stream) {
            /* These are raw HTTP/1.x bytes, and an HTTP/2 stream cannot carry them. */
            return NGX_HTTP_CLOSE;
        }

        return ngx_http_quill_send_written(r, ctx);
    }

    /* No child request and no bytes: the error status answers 500 without keepalive, and any other
       status closes the connection unanswered. */
    if (!outcome.child_started) {
        if (outcome.status == QUILL_HSE_STATUS_ERROR) {
            r->keepalive = 0;
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        return NGX_HTTP_CLOSE;
    }

    /* The body is replaced before either path below serves the child request. */
    body = quill_child_body(ctx->quill, &body_len);
    if (ngx_http_quill_replace_body(r, body, body_len) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    target = quill_child_target(ctx->quill, &len);
    /* Only the path part is compared with the current URI. The same path returns DECLINED and the
       location goes on serving with the child's body. */
    question = memchr(target, '?', len);
    path_len = question ? (size_t) (question - target) : len;

    if (path_len == r->uri.len
        && ngx_strncmp(target, r->uri.data, path_len) == 0)
    {
        return NGX_DECLINED;
    }

    /* another path: served as nginx serves an internal redirect */

    if (ngx_http_quill_take_target(r, target, len) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* The new URI and args are passed to an internal redirect. extension_done in the context,
       found again after the redirect, keeps the extension from being called twice. */
    uri = r->uri;
    args = r->args;
    (void) ngx_http_internal_redirect(r, &uri, &args);
    /* NGX_DONE gives back the reference that ngx_http_internal_redirect takes on the main request. */
    ngx_http_finalize_request(r, NGX_DONE);

    return NGX_DONE;
}


/* Called by nginx once the whole body has been read. */
static void
ngx_http_quill_body_handler(ngx_http_request_t *r)
{
    ngx_int_t              rc;
    ngx_http_quill_ctx_t  *ctx;

    ctx = ngx_http_quill_get_ctx(r);

    /* Makes the precontent handler's next run return DECLINED instead of waiting. */
    ctx->body_read = 1;
    /* Keeps the read body for the request after an internal redirect. */
    r->preserve_body = 1;

    rc = ngx_http_quill_run_extension(r, ctx);

    if (rc == NGX_DONE) {
        return;
    }

    if (rc != NGX_DECLINED) {
        ngx_http_finalize_request(r, rc);
        return;
    }

    /* Phases resume where they paused, and later write events continue them too. */
    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
}


/* Sends URL_MAP with the file nginx would serve and records whether that file's responses may be
   paused. */
static ngx_int_t
ngx_http_quill_url_map(ngx_http_request_t *r, ngx_http_quill_ctx_t *ctx)
{
    int                          rc;
    size_t                       root;
    ngx_str_t                    path;
    ngx_http_quill_main_conf_t  *qmcf;

    /* Set before the check, so URL_MAP is considered once even when the filter does not ask for
       it. */
    ctx->url_mapped = 1;

    qmcf = ngx_http_get_module_main_conf(r, ngx_http_quill_module);

    if (!quill_modules_wants(qmcf->modules, QUILL_NOTIFY_URL_MAP)) {
        return NGX_DECLINED;
    }

    /* The result is root or alias plus URI, with a trailing NUL counted in its length: root
       /srv/www and URI /a.html give "/srv/www/a.html". */
    if (ngx_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    path.len--;    /* the terminating NUL */

    rc = quill_notify_url_map(ctx->quill, (char *) r->uri.data, r->uri.len,
                              (char *) path.data, path.len);

    if (rc == QUILL_FINISHED) {
        return NGX_HTTP_CLOSE;
    }

    if (rc != QUILL_NEXT) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* The pause decision is made from this path and holds for the response's body. */
    ctx->paused = quill_modules_may_pause(qmcf->modules, (char *) path.data,
                                          path.len);

    return NGX_DECLINED;
}


/* Runs URL_MAP and then the extension, in the precontent phase. */
static ngx_int_t
ngx_http_quill_precontent_handler(ngx_http_request_t *r)
{
    ngx_int_t                    rc;
    ngx_http_quill_ctx_t        *ctx;
    ngx_http_quill_loc_conf_t   *qlcf;
    ngx_http_quill_main_conf_t  *qmcf;

    if (r != r->main) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_quill_get_ctx(r);
    qlcf = ngx_http_get_module_loc_conf(r, ngx_http_quill_module);

    if (ctx == NULL || ctx->quill == NULL || !qlcf->enable) {
        return NGX_DECLINED;
    }

    /* While the body is being read, the phase waits (NGX_DONE) until the body handler has set
       body_read. */
    if (ctx->reading_body) {
        return ctx->body_read ? NGX_DECLINED : NGX_DONE;
    }

    /* a folder's URL is mapped when the index module has chosen its file */

    if (!ctx->url_mapped
        && !(r->uri.len && r->uri.data[r->uri.len - 1] == '/'))
    {
        /* URIs ending in '/' are skipped here. The index module redirects to the chosen file, and
           this handler then runs again with that file's URI. */
        rc = ngx_http_quill_url_map(r, ctx);
        if (rc != NGX_DECLINED) {
            return rc;
        }
    }

    qmcf = ngx_http_get_module_main_conf(r, ngx_http_quill_module);

    /* The extension is not called for folder URIs, nor when it is off for the location, already
       called or not loaded. */
    if (!qlcf->extension || ctx->extension_done
        || !quill_modules_have_extension(qmcf->modules)
        || (r->uri.len && r->uri.data[r->uri.len - 1] == '/'))
    {
        return NGX_DECLINED;
    }

    /* A body, by length or chunked, is read in full before the extension sees it, and nginx is
       asked to keep it in one buffer. */
    if (r->headers_in.content_length_n > 0 || r->headers_in.chunked) {
        ctx->reading_body = 1;
        r->request_body_in_single_buf = 1;

        rc = ngx_http_read_client_request_body(r, ngx_http_quill_body_handler);

        /* A status of NGX_HTTP_SPECIAL_RESPONSE or more from the read is returned for nginx to
           finalize with. */
        if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
            return rc;
        }

        /* The read took its own reference on the request, and this finalize balances it; the body
           handler goes on later. */
        ngx_http_finalize_request(r, NGX_DONE);
        return NGX_DONE;
    }

    /* Without a body the extension is called at once. */
    rc = ngx_http_quill_run_extension(r, ctx);

    return rc;
}


/* quill_echo: a POST is answered with the body received (for tests). */

static ngx_int_t
ngx_http_quill_echo_send(ngx_http_request_t *r)
{
    /* Answers with the received body. Each buffer descriptor is copied, not its bytes, with its
       last flags cleared, and an empty last buffer ends the chain. The request's Content-Type is
       used, or application/octet-stream. */
    ngx_int_t     rc;
    ngx_chain_t  *out, *cl, **ll;
    ngx_buf_t    *b;
    off_t         size;

    size = 0;
    out = NULL;
    ll = &out;

    if (r->request_body) {
        for (cl = r->request_body->bufs; cl; cl = cl->next) {
            b = ngx_calloc_buf(r->pool);
            if (b == NULL) {
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
            *b = *cl->buf;
            /* The copied descriptor shares the body's bytes; only the final empty buffer may end
               the response. */
            b->last_buf = 0;
            b->last_in_chain = 0;
            size += ngx_buf_size(b);

            *ll = ngx_alloc_chain_link(r->pool);
            if (*ll == NULL) {
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            }
            (*ll)->buf = b;
            (*ll)->next = NULL;
            ll = &(*ll)->next;
        }
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    b->last_buf = 1;
    b->last_in_chain = 1;

    *ll = ngx_alloc_chain_link(r->pool);
    if (*ll == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    (*ll)->buf = b;
    (*ll)->next = NULL;

    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = size;

    if (r->headers_in.content_type) {
        r->headers_out.content_type = r->headers_in.content_type->value;
    } else {
        ngx_str_set(&r->headers_out.content_type, "application/octet-stream");
    }
    r->headers_out.content_type_len = r->headers_out.content_type.len;

    rc = ngx_http_send_header(r);
    /* A header failure, a status above NGX_OK or a HEAD request returns without sending the body. */
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    return ngx_http_output_filter(r, out);
}


static void
ngx_http_quill_echo_body(ngx_http_request_t *r)
{
    ngx_http_finalize_request(r, ngx_http_quill_echo_send(r));
}


static ngx_int_t
ngx_http_quill_echo_handler(ngx_http_request_t *r)
{
    ngx_int_t  rc;

    /* Methods other than POST are left to nginx's next content handler. */
    if (r->method != NGX_HTTP_POST) {
        return NGX_DECLINED;
    }

    rc = ngx_http_read_client_request_body(r, ngx_http_quill_echo_body);

    if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return NGX_DONE;
}


/*
 * SEND_RESPONSE, then on to `next`: nginx's HTTP/1 header filter, or for an
 * HTTP/2 stream its HTTP/2 one, which writes the stream's header itself and
 * so must come after the filter has had the fields.
 */

static ngx_int_t
ngx_http_quill_send_response(ngx_http_request_t *r,
    ngx_http_output_header_filter_pt next)
{
    /* Builds the response fields from nginx's state and sends SEND_RESPONSE. It then applies what
       the filter left and decides whether the body goes through SEND_RAW_DATA. */
    int                          rc;
    size_t                       i, count, nlen, vlen;
    const char                  *name, *value;
    ngx_int_t                    sent;
    ngx_uint_t                   k, found, delayed;
    ngx_list_part_t             *part;
    ngx_table_elt_t             *h, *elt;
    ngx_chain_t                 *head;
    ngx_http_quill_ctx_t        *ctx;
    ngx_http_quill_loc_conf_t   *qlcf;
    ngx_http_quill_main_conf_t  *qmcf;
    u_char                       length[NGX_OFF_T_LEN];

    /* Subrequests' headers are not shown to the filter. */
    if (r != r->main) {
        return next(r);
    }

    ctx = ngx_http_quill_get_ctx(r);
    qlcf = ngx_http_get_module_loc_conf(r, ngx_http_quill_module);
    qmcf = ngx_http_get_module_main_conf(r, ngx_http_quill_module);

    if (ctx == NULL || ctx->quill == NULL || !qlcf->enable) {
        return next(r);
    }

    /* The fields are rebuilt on every call from what nginx holds. Content-Type and Content-Length
       come first, since nginx keeps them outside its list. */
    quill_response_clear(ctx->quill);

    if (r->headers_out.content_type.len) {
        if (quill_response_add(ctx->quill, "Content-Type", 12,
                               (char *) r->headers_out.content_type.data,
                               r->headers_out.content_type.len) != 0)
        {
            return NGX_ERROR;
        }
    }

    /* A length of -1 means the length is unknown, so no field is given. */
    if (r->headers_out.content_length_n >= 0) {
        vlen = ngx_sprintf(length, "%O", r->headers_out.content_length_n)
               - length;
        if (quill_response_add(ctx->quill, "Content-Length", 14,
                               (char *) length, vlen) != 0)
        {
            return NGX_ERROR;
        }
    }

    part = &r->headers_out.headers.part;
    h = part->elts;

    for (k = 0; /* void */ ; k++) {

        if (k >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            h = part->elts;
            k = 0;
        }

        /* An entry with hash 0 is deleted in nginx's list and is skipped. */
        if (h[k].hash == 0) {
            continue;
        }

        if (quill_response_add(ctx->quill, (char *) h[k].key.data,
                               h[k].key.len, (char *) h[k].value.data,
                               h[k].value.len) != 0)
        {
            return NGX_ERROR;
        }
    }

    rc = quill_notify_send_response(ctx->quill, r->headers_out.status);

    /* QUILL_FINISHED ends the request with an error and no header, and the connection is not kept. */
    if (rc == QUILL_FINISHED) {
        r->keepalive = 0;
        return NGX_ERROR;
    }

    if (rc != QUILL_NEXT) {
        return NGX_ERROR;
    }

    /* fields the filter removed from nginx's list */

    count = quill_response_count(ctx->quill);

    /* An entry is kept only while a field of equal name (any case) and equal value remains;
       otherwise its hash becomes 0. If the filter turns "X-A: 1" into "X-A: 2", the old entry is
       hidden here and the new one is added below. */
    part = &r->headers_out.headers.part;
    h = part->elts;

    for (k = 0; /* void */ ; k++) {

        if (k >= part->nelts) {
            if (part->next == NULL) {
                break;
            }
            part = part->next;
            h = part->elts;
            k = 0;
        }

        if (h[k].hash == 0) {
            continue;
        }

        found = 0;
        for (i = 0; i < count && !found; i++) {
            (void) quill_response_field(ctx->quill, i, &name, &nlen,
                                        &value, &vlen);
            found = (nlen == h[k].key.len
                     && ngx_strncasecmp((u_char *) name, h[k].key.data, nlen)
                        == 0
                     && vlen == h[k].value.len
                     && ngx_strncmp(value, h[k].value.data, vlen) == 0);
        }

        if (!found) {
            h[k].hash = 0;
        }
    }

    /* fields the filter set or added */

    for (i = 0; i < count; i++) {
        (void) quill_response_field(ctx->quill, i, &name, &nlen, &value,
                                    &vlen);

        /* Content-Type is applied to headers_out.content_type, not the list. A changed value drops
           the lower-case copy and nginx's charset, so no charset is appended to it. */
        if (nlen == 12 && ngx_strncasecmp((u_char *) name,
                                          (u_char *) "Content-Type", 12) == 0)
        {
            if (vlen != r->headers_out.content_type.len
                || ngx_strncmp(value, r->headers_out.content_type.data, vlen))
            {
                r->headers_out.content_type.data = ngx_pnalloc(r->pool, vlen);
                if (r->headers_out.content_type.data == NULL) {
                    return NGX_ERROR;
                }
                ngx_memcpy(r->headers_out.content_type.data, value, vlen);
                r->headers_out.content_type.len = vlen;
                r->headers_out.content_type_len = vlen;
                r->headers_out.content_type_lowcase = NULL;
                r->headers_out.charset.len = 0;
            }
            continue;
        }

        /* A Content-Length the filter left is not applied; nginx's own length stays. */
        if (nlen == 14 && ngx_strncasecmp((u_char *) name,
                                          (u_char *) "Content-Length", 14) == 0)
        {
            continue;
        }

        /* already in nginx's list as it is */

        found = 0;
        /* A field already live with the same name and value is not added twice. */
        part = &r->headers_out.headers.part;
        h = part->elts;

        for (k = 0; /* void */ ; k++) {

            if (k >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }
                part = part->next;
                h = part->elts;
                k = 0;
            }

            if (h[k].hash != 0 && nlen == h[k].key.len
                && ngx_strncasecmp((u_char *) name, h[k].key.data, nlen) == 0
                && vlen == h[k].value.len
                && ngx_strncmp(value, h[k].value.data, vlen) == 0)
            {
                found = 1;
                break;
            }
        }

        if (found) {
            continue;
        }

        /* Name and value share one allocation. Hash 1 marks the entry live. */
        elt = ngx_list_push(&r->headers_out.headers);
        if (elt == NULL) {
            return NGX_ERROR;
        }

        elt->hash = 1;
        elt->key.len = nlen;
        elt->key.data = ngx_pnalloc(r->pool, nlen + vlen);
        if (elt->key.data == NULL) {
            return NGX_ERROR;
        }
        ngx_memcpy(elt->key.data, name, nlen);
        elt->value.len = vlen;
        elt->value.data = elt->key.data + nlen;
        ngx_memcpy(elt->value.data, value, vlen);
        elt->lowcase_key = NULL;

        /* the filter's Server: value is sent instead of nginx's own */

        if (nlen == 6
            && ngx_strncasecmp((u_char *) name, (u_char *) "Server", 6) == 0)
        {
            /* With headers_out.server set, nginx's HTTP/1 header filter does not add its own
               Server field. */
            r->headers_out.server = elt;
        }
    }

    /*
     * A body that no stage of the filter can touch (not HTML while the
     * advertisement or the word filter is on, not a paused download) skips
     * SEND_RAW_DATA with its header block, and may go out with sendfile.
     */

    if (!quill_modules_wants(qmcf->modules, QUILL_NOTIFY_SEND_RAW_DATA)
        || (!ctx->paused
            && !quill_modules_touches_type(qmcf->modules,
                   (char *) r->headers_out.content_type.data,
                   r->headers_out.content_type.len)))
    {
        /* The body skips SEND_RAW_DATA when the filter does not ask for it, or when the response
           is not paused and its type is not one the filter touches. */
        return next(r);
    }

    /* raw_data lets the body filter pass this body to the filter. filter_need_in_memory asks nginx
       for bodies in memory, not only in the file. */
    ctx->raw_data = 1;
    r->filter_need_in_memory = 1;

    /* HTTP/2 streams and HTTP/0.9 have no header block to pass, so only the body goes through. */
    if (r->stream || r->http_version < NGX_HTTP_VERSION_10) {
        return next(r);
    }

    /*
     * The header block goes through SEND_RAW_DATA too: the header filter
     * leaves it queued when the write is held back, and it is taken from
     * the queue, passed to the filter and written from here.
     */

    delayed = r->connection->write->delayed;
    /* While the write is held back, nginx's writer only queues the header block in r->out and
       marks the connection write-buffered. */
    r->connection->write->delayed = 1;

    sent = next(r);

    r->connection->write->delayed = delayed;
    /* The buffered mark left by the queued header is cleared unless the write was already held
       back before. */
    if (!delayed) {
        r->connection->buffered &= ~NGX_HTTP_WRITE_BUFFERED;
    }

    if (sent == NGX_ERROR) {
        return NGX_ERROR;
    }

    /* The queued header block is taken off r->out, so it goes out only through the body filter
       below. */
    head = r->out;
    r->out = NULL;

    /* Nothing was queued, so the header filter's result is returned as it is. */
    if (head == NULL) {
        return sent;
    }

    /* The header block enters the body filter as the first data, directly or through the paused
       path. */
    return ngx_http_quill_body_filter(r, head);
}


/* Handles HTTP/1 only; streams get SEND_RESPONSE from the stream header filter above. */
static ngx_int_t
ngx_http_quill_header_filter(ngx_http_request_t *r)
{
    if (r->stream) {
        return ngx_http_next_header_filter(r);
    }

    return ngx_http_quill_send_response(r, ngx_http_next_header_filter);
}


/* Handles streams only, and so comes before nginx's HTTP/2 header filter writes the stream's
   header. */
static ngx_int_t
ngx_http_quill_v2_header_filter(ngx_http_request_t *r)
{
    if (r->stream == NULL) {
        return ngx_http_quill_v2_next_header_filter(r);
    }

    return ngx_http_quill_send_response(r,
                                        ngx_http_quill_v2_next_header_filter);
}


/* One buffer through SEND_RAW_DATA, then on to the next filter. */

static ngx_int_t
ngx_http_quill_raw_data(ngx_http_request_t *r, ngx_http_quill_ctx_t *ctx,
    ngx_chain_t *in, ngx_pool_t *pool, ngx_chain_t **out)
{
    /* Passes one link's buffer through SEND_RAW_DATA. `*out` gets the same link, or a new one when
       the filter moved or resized the bytes. `pool` is the request pool on the event loop and
       task_pool on the thread. */
    int          rc;
    char        *data;
    size_t       used, capacity;
    ngx_buf_t   *b, *nb;

    b = in->buf;
    *out = in;

    /* Buffers only in a file, and empty ones, pass unchanged. */
    if (!ngx_buf_in_memory(b) || b->last == b->pos) {
        return NGX_OK;
    }

    /*
     * The filter masks words in place: bytes nginx keeps read-only (its own
     * error pages) are copied first.
     */

    if (!b->temporary) {
        /* The copy takes the original's flags. The original is marked consumed, so its producer
           sees it as sent. */
        nb = ngx_create_temp_buf(pool, b->last - b->pos);
        if (nb == NULL) {
            return NGX_ERROR;
        }

        nb->last = ngx_cpymem(nb->pos, b->pos, b->last - b->pos);
        nb->last_buf = b->last_buf;
        nb->last_in_chain = b->last_in_chain;
        nb->flush = b->flush;
        nb->sync = b->sync;
        b->pos = b->last;

        in->buf = nb;
        b = nb;
    }

    /*
     * With sendfile on, a block read from a file keeps its place in the
     * file, and the writer would send it from there: what goes out must be
     * the bytes the filter saw and may have masked in place.
     */

    b->in_file = 0;

    data = (char *) b->pos;
    used = b->last - b->pos;
    /* Capacity equals `used`, so there is no room to grow in place. To lengthen the bytes, the
       filter points `data` at its own buffer. */
    capacity = used;

    rc = quill_notify_send_raw_data(ctx->quill, &data, &used, &capacity);

    /* QUILL_FINISHED or a failure fails the response and keeps the connection from being reused. */
    if (rc == QUILL_FINISHED || rc < 0) {
        r->keepalive = 0;
        return NGX_ERROR;
    }

    /* Same pointer and size: the buffer goes on as it is, with any in-place change. */
    if (data == (char *) b->pos && used == (size_t) (b->last - b->pos)) {
        return NGX_OK;
    }

    /* The new buffer wraps the filter's bytes, which come from AllocMem and so live as long as the
       pool. It keeps the original's flags. */
    nb = ngx_calloc_buf(pool);
    if (nb == NULL) {
        return NGX_ERROR;
    }

    nb->pos = (u_char *) data;
    nb->last = nb->pos + used;
    nb->start = nb->pos;
    nb->end = nb->last;
    nb->temporary = 1;
    nb->last_buf = b->last_buf;
    nb->last_in_chain = b->last_in_chain;
    nb->flush = b->flush;
    nb->sync = b->sync;

    /* The filter consumed all the bytes. nginx treats an empty buffer without sync, flush or
       last_buf as an error, so it becomes a sync buffer. */
    if (used == 0 && !nb->last_buf && !nb->flush) {
        nb->sync = 1;
    }

    /* the bytes received are done with: their producer may reuse them */

    b->pos = b->last;

    *out = ngx_alloc_chain_link(pool);
    if (*out == NULL) {
        return NGX_ERROR;
    }

    (*out)->buf = nb;
    (*out)->next = NULL;

    return NGX_OK;
}


/*
 * The throttle pauses inside SEND_RAW_DATA. For a response it may pause, the
 * blocks go to the filter on a thread of nginx's thread pool, one batch at a
 * time, and the request goes on on its event loop when the batch is back.
 * The request's pool belongs to the loop: the filter's AllocMem takes memory
 * from a pool of the request's own while on the thread.
 */

static void
ngx_http_quill_thread_handler(void *data, ngx_log_t *log)
{
    /* Runs on a thread of the pool. Each link of the batch goes through ngx_http_quill_raw_data
       with task_pool, the results are chained into `done`, and task_status records a failure. */
    ngx_http_quill_ctx_t  *ctx = data;
    ngx_chain_t           *cl, *out, **ll;

    out = NULL;
    ll = &out;
    ctx->task_status = NGX_OK;
    /* AllocMem calls the filter makes during this batch take memory from task_pool, not the loop's
       request pool. */
    ctx->alloc_pool = ctx->task_pool;

    for (cl = ctx->task_in; cl; cl = cl->next) {
        if (ngx_http_quill_raw_data(ctx->request, ctx, cl, ctx->task_pool, ll)
            != NGX_OK)
        {
            ctx->task_status = NGX_ERROR;
            break;
        }
        /* Each successful call leaves exactly one link in *ll, so the tail moves by one. */
        ll = &(*ll)->next;
    }

    ctx->alloc_pool = ctx->request->pool;
    ctx->task_in = NULL;
    /* Only the links made before a failure are kept. task_status tells the paused filter to fail. */
    ctx->done = out;
}


/* Runs on the event loop once the task is back. It gives back the block taken at posting and
   resumes the request, so the writer calls the body filter again and the paused filter picks up
   `done`. */
static void
ngx_http_quill_thread_event_handler(ngx_event_t *ev)
{
    ngx_connection_t      *c;
    ngx_http_request_t    *r;
    ngx_http_quill_ctx_t  *ctx;

    r = ev->data;
    c = r->connection;
    ctx = ngx_http_quill_get_ctx(r);

    ngx_http_set_log_request(c->log, r);

    /* Gives back the hold taken when the task was posted; while blocked is nonzero nginx does not
       free the request. */
    r->main->blocked--;
    r->aio = 0;
    ctx->task_busy = 0;

    /* When the request was ended while the task ran, the connection's write handler finishes it
       instead of resuming it. */
    if (r->done) {
        c->write->handler(c->write);

    } else {
        r->write_event_handler(r);
        ngx_http_run_posted_requests(c);
    }
}


/* Sends the waiting blocks to the thread as one batch. task_pool and the task are made once and
   reused for the rest of the request. */
static ngx_int_t
ngx_http_quill_post_task(ngx_http_request_t *r, ngx_http_quill_ctx_t *ctx)
{
    ngx_str_t           name = ngx_string("default");
    ngx_thread_pool_t  *tp;

    /* The "default" pool is the one ngx_http_quill_init adds. */
    tp = ngx_thread_pool_get((ngx_cycle_t *) ngx_cycle, &name);
    if (tp == NULL) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "thread pool \"%V\" not found", &name);
        return NGX_ERROR;
    }

    /* task_pool is destroyed in ngx_http_quill_cleanup, not after each batch. */
    if (ctx->task_pool == NULL) {
        ctx->task_pool = ngx_create_pool(NGX_DEFAULT_POOL_SIZE,
                                         r->connection->log);
        if (ctx->task_pool == NULL) {
            return NGX_ERROR;
        }
    }

    if (ctx->task == NULL) {
        ctx->task = ngx_thread_task_alloc(r->pool, 0);
        if (ctx->task == NULL) {
            return NGX_ERROR;
        }
    }

    ctx->task->ctx = ctx;
    ctx->task->handler = ngx_http_quill_thread_handler;
    ctx->task->event.data = r;
    ctx->task->event.handler = ngx_http_quill_thread_event_handler;

    /* The whole waiting chain becomes the batch, and new blocks gather in `waiting` again. */
    ctx->task_in = ctx->waiting;
    ctx->waiting = NULL;

    if (ngx_thread_task_post(tp, ctx->task) != NGX_OK) {
        return NGX_ERROR;
    }

    /* blocked and aio keep nginx from finalizing or freeing the request while the thread uses the
       context. */
    ctx->task_busy = 1;
    r->main->blocked++;
    r->aio = 1;

    return NGX_OK;
}


/* Gathers blocks and keeps one batch on the thread at a time. Output from a finished batch is sent
   on the next call, so blocks leave in order, one batch behind. */
static ngx_int_t
ngx_http_quill_paused_filter(ngx_http_request_t *r, ngx_http_quill_ctx_t *ctx,
    ngx_chain_t *in)
{
    ngx_int_t     rc;
    ngx_chain_t  *out;

    ngx_log_debug4(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "quill paused filter: in:%p busy:%d done:%p waiting:%p",
                   in, ctx->task_busy, ctx->done, ctx->waiting);

    /* ngx_chain_add_copy copies the links, not the bytes. */
    if (in && ngx_chain_add_copy(r->pool, &ctx->waiting, in) != NGX_OK) {
        return NGX_ERROR;
    }

    /* While a batch is out the connection is marked buffered, so nginx does not treat the response
       as finished. */
    if (ctx->task_busy) {
        r->connection->buffered |= NGX_HTTP_QUILL_BUFFERED;
        return NGX_AGAIN;
    }

    /* A thread failure shows only once the task is back. */
    if (ctx->task_status == NGX_ERROR) {
        r->keepalive = 0;
        return NGX_ERROR;
    }

    out = ctx->done;
    ctx->done = NULL;

    /* The next batch is posted before the previous batch's output is sent, so filtering and
       writing overlap. */
    if (ctx->waiting) {
        if (ngx_http_quill_post_task(r, ctx) != NGX_OK) {
            return NGX_ERROR;
        }
    }

    if (ctx->task_busy) {
        r->connection->buffered |= NGX_HTTP_QUILL_BUFFERED;
    } else {
        r->connection->buffered &= ~NGX_HTTP_QUILL_BUFFERED;
    }

    /* nothing to write and nothing held back: the writer is not called */

    if (out == NULL && r->out == NULL) {
        /* Nothing to send: the writer is not called, and AGAIN while a batch is out keeps the
           request open. */
        return ctx->task_busy ? NGX_AGAIN : NGX_OK;
    }

    rc = ngx_http_next_body_filter(r, out);

    /* While a batch is out, the result is AGAIN even when the write itself finished. */
    if (rc == NGX_ERROR || !ctx->task_busy) {
        return rc;
    }

    return NGX_AGAIN;
}


/* Passes the body through SEND_RAW_DATA when SEND_RESPONSE chose that or the extension answered
   itself; paused responses go to the thread path. */
static ngx_int_t
ngx_http_quill_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    ngx_chain_t                *cl, *out, *piece, **ll, *last;
    ngx_http_quill_ctx_t       *ctx;

    if (r != r->main) {
        return ngx_http_next_body_filter(r, in);
    }

    ctx = ngx_http_quill_get_ctx(r);

    /* A call with no data still goes to the paused filter, since that is how a finished batch is
       collected. */
    if (in == NULL && (ctx == NULL || !ctx->paused)) {
        return ngx_http_next_body_filter(r, in);
    }

    /* A body for which neither SEND_RESPONSE nor the extension set a flag goes on unfiltered. */
    if (ctx == NULL || ctx->quill == NULL || (!ctx->raw_data && !ctx->responded))
    {
        return ngx_http_next_body_filter(r, in);
    }

    /* The extension's own bytes are never sent to the thread, even for a path that may pause. */
    if (ctx->paused && !ctx->responded) {
        return ngx_http_quill_paused_filter(r, ctx, in);
    }

    out = NULL;
    ll = &out;

    for (cl = in; cl; cl = cl->next) {
        /* Each buffer gets a link of its own, so the caller's chain is not changed;
           ngx_http_quill_raw_data may put a new link in its place. */
        piece = ngx_alloc_chain_link(r->pool);
        if (piece == NULL) {
            return NGX_ERROR;
        }
        piece->buf = cl->buf;
        piece->next = NULL;

        if (ngx_http_quill_raw_data(r, ctx, piece, r->pool, &piece) != NGX_OK) {
            return NGX_ERROR;
        }

        *ll = piece;
        for (last = piece; last->next; last = last->next) { /* void */ }
        ll = &last->next;
    }

    return ngx_http_next_body_filter(r, out);
}


/* A quill_extension flag. Any "on" is also recorded in the main configuration, so the extension
   must be present at load time. */
static char *
ngx_http_quill_extension(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    char                        *rv;
    ngx_http_quill_loc_conf_t   *qlcf = conf;
    ngx_http_quill_main_conf_t  *qmcf;

    rv = ngx_conf_set_flag_slot(cf, cmd, conf);
    if (rv != NGX_CONF_OK) {
        return rv;
    }

    if (qlcf->extension) {
        qmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_quill_module);
        qmcf->extension_used = 1;
    }

    return NGX_CONF_OK;
}


/* Makes the location's content handler the echo handler. */
static char *
ngx_http_quill_echo(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_core_loc_conf_t  *clcf;

    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_quill_echo_handler;

    return NGX_CONF_OK;
}


static void *
ngx_http_quill_create_main_conf(ngx_conf_t *cf)
{
    ngx_http_quill_main_conf_t  *qmcf;

    qmcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_quill_main_conf_t));
    if (qmcf == NULL) {
        return NULL;
    }

    /*
     * set by ngx_pcalloc():
     *
     *     qmcf->modules_dir = { 0, NULL };
     *     qmcf->modules = NULL;
     *     qmcf->extension_used = 0;
     */

    return qmcf;
}


static void *
ngx_http_quill_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_quill_loc_conf_t  *qlcf;

    qlcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_quill_loc_conf_t));
    if (qlcf == NULL) {
        return NULL;
    }

    /* Left unset so a location inherits from its server or http level. The merge turns a flag
       still unset into 0. */
    qlcf->enable = NGX_CONF_UNSET;
    qlcf->extension = NGX_CONF_UNSET;

    return qlcf;
}


static char *
ngx_http_quill_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_quill_loc_conf_t  *prev = parent;
    ngx_http_quill_loc_conf_t  *conf = child;

    ngx_conf_merge_value(conf->enable, prev->enable, 0);
    ngx_conf_merge_value(conf->extension, prev->extension, 0);

    return NGX_CONF_OK;
}


/* Configuration pool cleanup: the modules are unloaded when the configuration that loaded them is
   released. */
static void
ngx_http_quill_unload(void *data)
{
    ngx_http_quill_main_conf_t  *qmcf = data;

    quill_modules_unload(qmcf->modules);
    qmcf->modules = NULL;
}


/* Without quill_modules nothing is loaded and no handler or filter is installed. Otherwise it
   loads the modules, arranges their unloading, adds the thread pool and puts both phase handlers
   and both filters in place. */
static ngx_int_t
ngx_http_quill_init(ngx_conf_t *cf)
{
    ngx_http_handler_pt         *h;
    ngx_pool_cleanup_t          *cln;
    ngx_http_core_main_conf_t   *cmcf;
    ngx_http_quill_main_conf_t  *qmcf;
    char                         error[NGX_HTTP_QUILL_ERROR_SIZE];
    u_char                      *dir;

    qmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_quill_module);

    if (qmcf->modules_dir.len == 0) {
        return NGX_OK;
    }

    dir = ngx_pnalloc(cf->pool, qmcf->modules_dir.len + 1);
    if (dir == NULL) {
        return NGX_ERROR;
    }
    (void) ngx_cpystrn(dir, qmcf->modules_dir.data, qmcf->modules_dir.len + 1);

    /* Added before loading, so the cleanup cannot fail once the modules are in memory. Its handler
       is set as soon as the load succeeds, so any later failure here unloads them with the pool. */
    cln = ngx_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NGX_ERROR;
    }

    qmcf->modules = quill_modules_load((char *) dir, qmcf->extension_used,
                                       error, sizeof(error));
    if (qmcf->modules == NULL) {
        /* The reason names the file; EMERG makes the configuration fail. */
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "quill_modules: %s", error);
        return NGX_ERROR;
    }

    cln->handler = ngx_http_quill_unload;
    cln->data = qmcf;

    /* the pool that a paused response's blocks are filtered on */

    if (ngx_thread_pool_add(cf, NULL) == NULL) {
        /* A NULL name adds nginx's "default" thread pool, which ngx_http_quill_post_task looks up. */
        return NGX_ERROR;
    }

    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    /* PREPROC_HEADERS runs before the location is chosen, so a rewritten target picks the
       location. */
    h = ngx_array_push(&cmcf->phases[NGX_HTTP_SERVER_REWRITE_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_quill_preproc_handler;

    /* URL_MAP and the extension run in the precontent phase, after access checks and before the
       content handler. */
    h = ngx_array_push(&cmcf->phases[NGX_HTTP_PRECONTENT_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    *h = ngx_http_quill_precontent_handler;

    /* Both filters go to the top of nginx's chains, above the filters already installed. */
    ngx_http_next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_quill_header_filter;

    ngx_http_next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_http_quill_body_filter;

    return NGX_OK;
}


static ngx_int_t
ngx_http_quill_v2_init(ngx_conf_t *cf)
{
    ngx_http_quill_main_conf_t  *qmcf;

    qmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_quill_module);

    /* The stream header filter is installed only when the modules loaded. */
    if (qmcf == NULL || qmcf->modules == NULL) {
        return NGX_OK;
    }

    /* This postconfiguration runs after ngx_http_quill_init, so the stream filter sits above the
       HTTP/1 one. */
    ngx_http_quill_v2_next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_quill_v2_header_filter;

    return NGX_OK;
}
