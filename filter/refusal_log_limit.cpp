// At most N refusal lines per client per minute, and a count of the rest.
#include "filter/refusal_log_limit.h"

#include <cstdlib>
#include <cstring>

#include "common/keyed_hash.h"
#include "common/text_utils.h"
#include "filter/activity_log.h"
#include "platform/platform.h"

namespace {

struct RefusalClient {
    char client[REFUSAL_CLIENT_SIZE];  // empty: the place is free
    int32_t window_start;              // tick of the client's first line of its minute
    int32_t written;                   // lines written in that minute
    int32_t held_back;                 // lines held back in that minute
};

// Summaries one sweep writes at most; the rest wait for the next sweep.
constexpr int SWEEP_SUMMARIES = 16;

// A summary taken out of the table, written after the lock is released.
struct HeldBack {
    char client[REFUSAL_CLIENT_SIZE];
    int32_t count;
};

struct RefusalLimiter {
    RefusalClient clients[REFUSAL_LIMIT_CLIENTS];
    PlatformLock* lock;
    SipKey key;
    int32_t limit;
    int32_t last_sweep;
};

RefusalLimiter* limiter = nullptr;

int window_over(const RefusalClient* entry, int32_t now) {
    return tick_difference(now, entry->window_start) >= REFUSAL_LIMIT_WINDOW_MS;
}

// Frees the place; a count still to be given goes into `due` (room for one).
int release(RefusalClient* entry, HeldBack* due) {
    int has_due = entry->held_back > 0;
    if (has_due) {
        memcpy(due->client, entry->client, sizeof due->client);
        due->count = entry->held_back;
    }
    memset(entry, 0, sizeof *entry);
    return has_due;
}

void write_summary(const HeldBack* due, int32_t limit) {
    write_log_format("refusal lines held back! ip=%s count=%d limit=%d", due->client,
                     static_cast<int>(due->count), static_cast<int>(limit));
}

// Under the lock: ends every minute that is over. The summaries go into
// `due` (room for `room`); a place whose summary finds no room stays.
int sweep(int32_t now, HeldBack* due, int room) {
    int found = 0;
    for (RefusalClient& entry : limiter->clients) {
        if (!entry.client[0] || !window_over(&entry, now)) continue;
        if (entry.held_back > 0 && found >= room) continue;  // kept for the next sweep
        if (release(&entry, &due[found])) ++found;
    }
    return found;
}

}  // namespace

void refusal_log_limit_start(int32_t limit) {
    refusal_log_limit_stop();
    if (limit <= 0) return;
    limiter = static_cast<RefusalLimiter*>(calloc(1, sizeof(RefusalLimiter)));
    if (!limiter) {
        write_log("cannot allocate the refusal line limit: every refusal line is written");
        return;
    }
    limiter->lock = platform_lock_create();
    platform_random_bytes(&limiter->key, sizeof limiter->key);
    limiter->limit = limit;
    limiter->last_sweep = platform_tick_ms();
}

void refusal_log_limit_stop() {
    if (!limiter) return;
    for (RefusalClient& entry : limiter->clients) {
        HeldBack due;
        if (entry.client[0] && release(&entry, &due)) write_summary(&due, limiter->limit);
    }
    platform_lock_destroy(limiter->lock);
    free(limiter);
    limiter = nullptr;
}

int refusal_line_due(const char* client, int32_t now) {
    if (!limiter || !client || !client[0]) return 1;
    char name[REFUSAL_CLIENT_SIZE];
    copy_bytes_as_text(name, sizeof name, client, strlen(client));
    const uint64_t hash = siphash13(&limiter->key, name, strlen(name));

    HeldBack evicted;
    int has_evicted = 0;
    HeldBack swept[SWEEP_SUMMARIES];
    int swept_count = 0;
    int due = 1;
    platform_lock_enter(limiter->lock);
    // Once a second at most, every minute that is over is ended, so that
    // summaries come soon after their minute even for clients that stopped.
    if (tick_difference(now, limiter->last_sweep) >= 1000) {
        limiter->last_sweep = now;
        swept_count = sweep(now, swept, SWEEP_SUMMARIES);
    }
    RefusalClient* entry = nullptr;
    RefusalClient* oldest = nullptr;
    for (int probe = 0; probe < REFUSAL_LIMIT_PROBES && !entry; ++probe) {
        RefusalClient* place = &limiter->clients[(hash + static_cast<uint64_t>(probe)) % REFUSAL_LIMIT_CLIENTS];
        if (!place->client[0] || strcmp(place->client, name) == 0) {
            entry = place;
        } else if (window_over(place, now)) {
            has_evicted = release(place, &evicted);
            entry = place;
        } else if (!oldest || tick_difference(oldest->window_start, place->window_start) > 0) {
            oldest = place;
        }
    }
    if (!entry) {
        has_evicted = release(oldest, &evicted);
        entry = oldest;
    }
    if (entry->client[0] && window_over(entry, now)) {
        // The client's own minute is over: its count goes out now. (A place
        // just made free holds no client, so this is the only summary.)
        has_evicted = release(entry, &evicted);
    }
    if (!entry->client[0]) {
        memcpy(entry->client, name, sizeof entry->client);
        entry->window_start = now;
    }
    if (entry->written < limiter->limit) {
        ++entry->written;
    } else {
        ++entry->held_back;
        due = 0;
    }
    const int32_t limit = limiter->limit;
    platform_lock_leave(limiter->lock);

    if (has_evicted) write_summary(&evicted, limit);
    for (int i = 0; i < swept_count; ++i) write_summary(&swept[i], limit);
    return due;
}
