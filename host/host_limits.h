// The limits of quillhost in one place, each with what it bounds. Names end
// in what their value counts: _SECONDS a time, _SIZE, _LIMIT, _WATER, _GATHER,
// _STEP, _TURN, _BUFFER or _ROOM bytes, _MAX, _ALLOWED, _PER_LOOP or a plural
// a number of things.
#pragma once
#include <cstddef>

// ---- connections

// At most this many answers of one turn of a loop wait for the turn's end;
// past them an answer is written at once, so that none waits behind more
// than this many other requests.
constexpr int DEFERRED_ANSWERS_MAX = 32;

// A request head must be whole within this once the server is crowded.
constexpr int CROWDED_HEAD_SECONDS = 2;

// A TLS handshake must be done within this (or --timeout when shorter); it
// counts as waiting for a request head for every other limit.
constexpr int HANDSHAKE_SECONDS = 10;

// How long a closing TLS connection waits for the client's close_notify.
constexpr int TLS_CLOSE_SECONDS = 2;

// A request body must bring at least this many bytes per second, measured
// over each window of BODY_RATE_WINDOW (shorter when --timeout is), not only
// on average since its start: a client cannot earn credit early and then
// trickle. Bodies come in bursts, so a client that keeps up about 1 KB/s may
// show only four seconds' worth in a five-second window; the bar is set below.
constexpr unsigned long long MIN_BODY_BYTES_PER_SECOND = 768;

// The window over which MIN_BODY_BYTES_PER_SECOND is measured.
constexpr int BODY_RATE_WINDOW_SECONDS = 5;

// A request head, once its first byte has come, must be whole within one to
// two of these (checked at this interval, never longer than --timeout);
// before its first byte the connection may wait --timeout.
constexpr int HEAD_CHECK_SECONDS = 10;

// Body memory is charged to the server's budget (body_budget.h) in steps of
// this much as the body arrives, or what is left of its announced length when
// that is less.
constexpr unsigned long long BODY_RESERVE_STEP = 64 * 1024;

// A site file larger than this whose body passes through the filter (or
// through TLS) is sent a block at a time as the client takes it (see
// PUMP_OUTPUT_LIMIT); a smaller one is queued whole before the loop writes
// any of it. A body that goes out straight from its file holds no memory
// while it waits, whatever its size.
constexpr unsigned long long LOOP_FILE_LIMIT = 256 * 1024;

// Bytes of a site file's answer sent a block at a time (a large file the
// filter reads, a controlled download) that may wait for the client before
// the next block is made; see host/body_pump.h.
constexpr size_t PUMP_OUTPUT_LIMIT = 32 * 1024;

// Bytes a plain connection writes in one turn of its loop before the loop's
// other connections get theirs.
constexpr size_t PLAIN_WRITE_TURN = 1024 * 1024;

// ---- output

constexpr size_t OUTPUT_HIGH_WATER = 64 * 1024;

// Output buffers given back by the connections of one thread, handed to the
// next response written on it: a busy connection reuses them without a
// malloc per request, an idle one holds none. At most SPARE_BUFFERS of at
// most SPARE_BUFFER_SIZE each are kept per thread: a 64 KB page with the
// filter's additions fits one.
constexpr size_t SPARE_BUFFERS = 16;

// The largest output buffer kept as a spare.
constexpr size_t SPARE_BUFFER_SIZE = 128 * 1024;

// ---- responses

// Bytes of file and upstream data per outgoing block.
constexpr size_t SEND_BLOCK_SIZE = 16 * 1024;

// The largest body read in one piece (see ResponseHead::fills_blocks).
constexpr unsigned long long WHOLE_BODY_LIMIT = 256 * 1024;

// The buffer of a body read in one piece, kept by the thread for its next
// response when it is no larger than this: a page served again and again
// does not pay for fresh memory (and its page faults) every time.
constexpr size_t KEPT_BODY_BUFFER = 128 * 1024;

// Bytes the filter may add to a response (its advertisement) that the
// output is sized for in advance.
constexpr size_t FILTER_ADDITION_ROOM = 4 * 1024;

// ---- upstream

// Bodies of unknown length up to this size are gathered so that the client
// still gets a Content-Length.
constexpr size_t UNKNOWN_LENGTH_GATHER = 1024 * 1024;

// Interim answers taken before the final one; more is a broken upstream.
constexpr int MAX_INTERIM_ANSWERS = 8;

// Reads of a body that may return no bytes while the parser is between pieces.
constexpr int EMPTY_READS_ALLOWED = 1000;

// Bytes of a relayed answer that may wait for the client before the relay
// stops reading from the application.
constexpr size_t RELAY_OUTPUT_LIMIT = 32 * 1024;

// A connection to the application must be made within this (or --timeout
// when shorter); its answer's head must begin within --timeout of the request,
// and every later read make progress within --timeout.
constexpr int UPSTREAM_CONNECT_SECONDS = 10;

// Kept-alive connections to the application held by one event loop.
constexpr size_t UPSTREAM_IDLE_PER_LOOP = 16;
