// $refusal_log_limit: at most N refusal lines per client per minute, so that
// a flooding client cannot fill the disk. The lines held back are counted,
// and one summary line gives their count once the client's minute is over:
//   "refusal lines held back! ip=<client> count=<n> limit=<N>"
// written with the first refusal line of any client after that minute, or
// at shut-down. Off (every line written) when the limit is 0 or less.
//
// Lock: the limiter's own lock is taken after a client lock and before the
// log lock (a summary line is written after it is released).
#pragma once
#include <cstdint>

// Clients followed at once. When every place a client could take is held by
// a client of the running minute, the oldest of them makes room: its summary
// is written at once, so no count is lost.
constexpr int REFUSAL_LIMIT_CLIENTS = 8192;
constexpr int REFUSAL_LIMIT_PROBES = 8;
constexpr int32_t REFUSAL_LIMIT_WINDOW_MS = 60000;
constexpr int REFUSAL_CLIENT_SIZE = 64;

// Start-up and shut-down; stop writes the summaries still due.
void refusal_log_limit_start(int32_t limit);
void refusal_log_limit_stop();

// 1 when the refusal line of `client` at `now` (platform_tick_ms) is to be
// written, 0 when it is held back and counted. Null or empty `client`, or
// the limit off: always 1.
int refusal_line_due(const char* client, int32_t now);
