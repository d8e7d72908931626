// The client table kept in a file, screened by many threads through one
// mapping of the file and through two at once, as two processes map it: the
// shared locks must keep each client's counts whole however the threads and
// mappings meet, and the chains as the file's own check wants them.
//
// ThreadSanitizer knows memory by its address, so it cannot see that two
// mappings of one file are the same memory and the same locks: there it
// runs the one-mapping cases (the threads' races), the plain build both.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filter/client_table.h"
#include "filter/client_table_file.h"
#include "tests/support/screening_fixture.h"

namespace {

constexpr int THREADS = 8;
constexpr int SHARED_ADDRESSES = 16;  // asked for by every thread

#if defined(__SANITIZE_THREAD__)
constexpr int MAPPING_CASES[] = {1};
#else
constexpr int MAPPING_CASES[] = {1, 2};
#endif

// One or two tables attached to one file in a folder with the filter's log
// open; thread t screens through tables[t % count].
struct Mappings {
    FilterFolder filter{"$allow_request_method = \"GET\"\n"};
    std::string path = filter.path() + "clients.tab";
    int count;
    ClientTable tables[2]{};

    Mappings(int mappings, int32_t capacity, int64_t idle_ms) : count(mappings) {
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(client_table_attach_file(&tables[i], path.c_str(), capacity, idle_ms), 1);
        }
        if (count == 2) {
            EXPECT_NE(tables[0].file_base, tables[1].file_base) << "two mappings";
        }
    }
    ~Mappings() {
        for (int i = 0; i < count; ++i) client_table_destroy(&tables[i]);
    }
    ClientTable* of_thread(int thread) { return &tables[thread % count]; }
    ClientTable* last() { return &tables[count - 1]; }

    // The file as it stands passes the check that a process attaching it runs.
    void expect_file_whole() {
        char why[160] = "";
        char boot_id[CLIENT_BOOT_ID_SIZE];
        platform_boot_id(boot_id, sizeof boot_id);
        EXPECT_EQ(client_table_file_check(tables[0].file_base, tables[0].file_size, tables[0].capacity,
                                          tables[0].bucket_mask + 1, boot_id, why, sizeof why),
                  1)
            << why;
    }
};

// One request of `address` through `table`: its slot, with one page
// counted under the client lock (and the overflow entry's lock for the
// entry that new addresses share when every other is blocked or
// downloading), as the page-flood rule counts it.
int32_t count_page(ClientTable* table, const std::string& address) {
    ClientKey key{};
    client_key_of(table, address.c_str(), &key);
    client_lock_enter(table, &key);
    const int32_t slot = find_client_slot_locked(table, &key, client_table_tick(table));
    PlatformLock* overflow = client_overflow_lock_of(table, slot);
    if (overflow) platform_lock_enter(overflow);
    ClientSlot* client = client_slot_at(table, slot);
    if (client) client->page_count++;
    if (overflow) platform_lock_leave(overflow);
    client_lock_leave(table, &key);
    return slot;
}

int32_t slot_of(ClientTable* table, const std::string& address) {
    ClientKey key{};
    client_key_of(table, address.c_str(), &key);
    client_lock_enter(table, &key);
    const int32_t slot = find_client_slot_locked(table, &key, client_table_tick(table));
    client_lock_leave(table, &key);
    return slot;
}

std::string shared_address(int i) { return "192.0.2." + std::to_string(i); }
std::string own_address(int thread, int i) {
    return "10." + std::to_string(thread) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

void count_pages_through(int mappings) {
    constexpr int REQUESTS = 4000;
    constexpr int OWN_ADDRESSES = 300;
    Mappings file(mappings, 4096, 60000);
    std::array<std::atomic<int>, SHARED_ADDRESSES> shared_pages{};
    std::vector<std::array<int, OWN_ADDRESSES>> own_pages(THREADS);
    auto run = [&](int thread) {
        ClientTable* table = file.of_thread(thread);
        own_pages[thread].fill(0);
        for (int i = 0; i < REQUESTS; ++i) {
            // Every other request from an address all threads share, the
            // rest from the thread's own, new ones among them.
            if (i % 2 == 0) {
                const int address = (i / 2 + thread) % SHARED_ADDRESSES;
                ASSERT_GE(count_page(table, shared_address(address)), 0);
                shared_pages[address]++;
            } else {
                const int address = (i / 2) % OWN_ADDRESSES;
                ASSERT_GE(count_page(table, own_address(thread, address)), 0);
                own_pages[thread][address]++;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(run, t);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(file.tables[0].state->used, SHARED_ADDRESSES + THREADS * OWN_ADDRESSES) << "each address once";
    EXPECT_EQ(client_table_recycled(&file.tables[0]), 0u);
    for (int i = 0; i < SHARED_ADDRESSES; ++i) {
        const int32_t slot = slot_of(&file.tables[0], shared_address(i));
        EXPECT_EQ(slot_of(file.last(), shared_address(i)), slot);
        EXPECT_EQ(client_slot_at(file.last(), slot)->page_count, shared_pages[i].load()) << shared_address(i);
    }
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < OWN_ADDRESSES; ++i) {
            const int32_t slot = slot_of(file.last(), own_address(t, i));
            EXPECT_EQ(slot_of(&file.tables[0], own_address(t, i)), slot);
            ASSERT_EQ(client_slot_at(&file.tables[0], slot)->page_count, own_pages[t][i]) << own_address(t, i);
        }
    }
    file.expect_file_whole();
}

// A table far smaller than the addresses, whose entries turn idle after
// 1 ms: threads keep adding entries, taking idle ones out of other chains
// and handing spare groups back and forth, while downloads are counted and
// given back under the shared download lock.
void recycle_through(int mappings) {
    constexpr int32_t CAPACITY = 64;
    constexpr int LIMIT = 2;
    Mappings file(mappings, CAPACITY, 1);
    std::atomic<int> over_limit{0};
    std::atomic<int> admitted{0};
    auto run = [&](int thread) {
        ClientTable* table = file.of_thread(thread);
        struct Held {
            int32_t slot;
            int32_t hold;
        };
        std::vector<Held> held;
        for (int i = 0; i < 3000; ++i) {
            const std::string address =
                i % 3 == 0 ? shared_address(i / 3 % SHARED_ADDRESSES) : own_address(thread, i / 2 % 200);
            const int32_t slot = count_page(table, address);
            ASSERT_GE(slot, 0);
            if (i % 4 == 0) {
                // A download, admitted under the cap as the download rule does.
                platform_lock_enter(table->download_lock);
                if (client_downloads(client_slot_at(table, slot)) < LIMIT) {
                    int32_t hold = 0;
                    if (client_download_begin(table, slot, &hold) > LIMIT) over_limit++;
                    held.push_back({slot, hold});
                    admitted++;
                }
                platform_lock_leave(table->download_lock);
            }
            if (held.size() > 3 || (i % 7 == 0 && !held.empty())) {
                platform_lock_enter(table->download_lock);
                client_download_end(table, held.front().slot, held.front().hold);
                platform_lock_leave(table->download_lock);
                held.erase(held.begin());
            }
        }
        platform_lock_enter(table->download_lock);
        for (const Held& h : held) client_download_end(table, h.slot, h.hold);
        platform_lock_leave(table->download_lock);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(run, t);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(over_limit.load(), 0);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(file.last()->state->used, CAPACITY);
    EXPECT_GT(client_table_recycled(file.last()), 0u) << "entries went to new addresses";
    for (int32_t slot = 0; slot <= CAPACITY; ++slot) {
        EXPECT_EQ(client_downloads(client_slot_at(&file.tables[0], slot)), 0) << "slot " << slot;
    }
    file.expect_file_whole();
    // Every address still held is found at one slot through either mapping.
    for (int i = 0; i < SHARED_ADDRESSES; ++i) {
        EXPECT_EQ(slot_of(&file.tables[0], shared_address(i)), slot_of(file.last(), shared_address(i)));
    }
}

TEST(ClientTableFileConcurrency, EveryPageIsCountedOnceAndEveryMappingAgreesOnEverySlot) {
    for (int mappings : MAPPING_CASES) {
        SCOPED_TRACE(std::to_string(mappings) + " mapping(s)");
        count_pages_through(mappings);
    }
}

TEST(ClientTableFileConcurrency, RecyclingKeepsTheChainsWholeAndGivesEveryDownloadBack) {
    for (int mappings : MAPPING_CASES) {
        SCOPED_TRACE(std::to_string(mappings) + " mapping(s)");
        recycle_through(mappings);
    }
}

}  // namespace
