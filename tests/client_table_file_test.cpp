// The client table kept in a file: shared by the tables that attach it,
// kept across a detach, refused or replaced when the file cannot be
// trusted, and mended after a process that held its locks or downloads was
// killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/client_table.h"
#include "filter/client_table_file.h"
#include "filter/filter_state.h"
#include "tests/support/screening_fixture.h"

namespace {

constexpr int32_t CAPACITY = 64;

std::string temp_folder() {
    // mkdtemp rewrites the six X's in place, so the pattern is copied into a writable buffer with
    // its own trailing NUL, which the string's c_str does not give.
    std::string pattern = (std::filesystem::temp_directory_path() / "client-table-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    // Failing to make the folder ends the whole test binary, not just one test.
    if (!mkdtemp(name.data())) std::abort();
    return name.data();
}

// Reads the whole file as one string, in binary so no byte is translated; the damage cases each
// start from a copy of it.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so writing an empty string leaves an empty file, as the "empty" case needs.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The tick is the lookup's idea of now; a test that wants entries to look idle passes one well
// past the idle time, such as 5000 against 1000 ms.
int32_t slot_of(ClientTable* table, const char* address, int32_t tick = 1) {
    ClientKey key{};
    client_key_of(table, address, &key);
    client_lock_enter(table, &key);
    int32_t slot = find_client_slot_locked(table, &key, tick);
    client_lock_leave(table, &key);
    return slot;
}

// A folder with the filter started on it (its log open for the table's
// lines) and the path of a table file in it.
struct Folder {
    FilterFolder filter{"$allow_request_method = \"GET\"\n"};
    std::string table = filter.path() + "clients.tab";
    // Gives an empty string when the log has no lines yet, so a comparison fails instead of
    // reading past the end.
    std::string last_line() const {
        std::vector<std::string> lines = filter.log_messages();
        return lines.empty() ? "" : lines.back();
    }
};

TEST(ClientTableFile, TablesThatAttachOneFileShareItsClientsAndKeepThemAcrossADetach) {
    Folder folder;
    ClientTable first{};
    ClientTable second{};
    ASSERT_EQ(client_table_attach_file(&first, folder.table.c_str(), CAPACITY, 1000), 1);
    EXPECT_EQ(folder.last_line(), "client table file " + folder.table + " new: a fresh client table");
    struct stat mode {};
    ASSERT_EQ(stat(folder.table.c_str(), &mode), 0);
    // Only the permission bits are compared; the file type bits of st_mode are masked off.
    EXPECT_EQ(mode.st_mode & 0777, 0600u) << "owner-only";

    // The first table is still attached, so this attach keeps the file and reports it as shared.
    ASSERT_EQ(client_table_attach_file(&second, folder.table.c_str(), CAPACITY, 1000), 1);
    EXPECT_EQ(folder.last_line(),
              "client table file " + folder.table + ": 0 clients kept, shared with processes running");
    // Both tables measure idle time from one offset kept in the file, so ticks taken through
    // either mean the same moment.
    EXPECT_EQ(first.tick_offset, second.tick_offset) << "one time axis";

    const int32_t slot = slot_of(&first, "10.0.0.1");
    EXPECT_EQ(slot_of(&second, "10.0.0.1"), slot) << "one client, one entry";
    // A new address through the second table gets the next slot, so the count of entries given out
    // lives in the file, not in either table.
    EXPECT_EQ(slot_of(&second, "10.0.0.2"), slot + 1);
    // A write through one mapping is read back through the other: the two tables see one memory.
    client_slot_at(&first, slot)->blocked = 1;
    EXPECT_EQ(client_slot_at(&second, slot)->blocked, 1);

    // A download counted by one is seen by the other, and given back by
    // the one that counted it.
    int32_t hold = 0;
    // Downloads are begun only under the download lock; hold receives the record that the matching
    // end later needs.
    platform_lock_enter(first.download_lock);
    client_download_begin(&first, slot, &hold);
    platform_lock_leave(first.download_lock);
    EXPECT_GT(hold, 0);
    EXPECT_EQ(client_downloads(client_slot_at(&second, slot)), 1);

    // With both detached no process holds the file, yet it stays on disk for the next attach.
    client_table_destroy(&first);
    client_table_destroy(&second);
    EXPECT_EQ(first.file_base, nullptr);

    ClientTable again{};
    ASSERT_EQ(client_table_attach_file(&again, folder.table.c_str(), CAPACITY, 1000), 1);
    // Both addresses from above are kept, and the line no longer says shared, since no other table
    // is attached.
    EXPECT_EQ(folder.last_line(), "client table file " + folder.table + ": 2 clients kept");
    EXPECT_EQ(slot_of(&again, "10.0.0.1"), slot);
    EXPECT_EQ(client_slot_at(&again, slot)->blocked, 1) << "the block outlives the processes";
    EXPECT_EQ(client_downloads(client_slot_at(&again, slot)), 0) << "nothing downloads any more";
    client_table_destroy(&again);
}

TEST(ClientTableFile, EntriesGivenToNewAddressesAreCountedOnceForEveryProcessAndTheCountIsKept) {
    Folder folder;
    ClientTable first{};
    ClientTable second{};
    ASSERT_EQ(client_table_attach_file(&first, folder.table.c_str(), CAPACITY, 1000), 1);
    ASSERT_EQ(client_table_attach_file(&second, folder.table.c_str(), CAPACITY, 1000), 1);
    // Fills all 64 entries at tick 1, so any further new address finds no free entry and must take
    // an idle one.
    for (int i = 0; i < CAPACITY; ++i) slot_of(&first, ("10.4.0." + std::to_string(i)).c_str(), 1);
    EXPECT_EQ(client_table_recycled(&second), 0u);
    // Idle for longer than 1 s: each new address, whichever table it comes
    // through, takes one of them.
    slot_of(&second, "10.4.1.1", 5000);
    slot_of(&first, "10.4.1.2", 5000);
    // A known address again, found where it was, so it takes nothing and the count stays at 2.
    slot_of(&second, "10.4.1.1", 5001);
    // The recycled count is in the file: either table reads 2 whichever one did the recycling.
    EXPECT_EQ(client_table_recycled(&first), 2u);
    EXPECT_EQ(client_table_recycled(&second), 2u);
    client_table_destroy(&first);
    client_table_destroy(&second);

    ClientTable again{};
    ASSERT_EQ(client_table_attach_file(&again, folder.table.c_str(), CAPACITY, 1000), 1);
    EXPECT_EQ(client_table_recycled(&again), 2u) << "kept with the table";
    client_table_destroy(&again);
}

// A process that attaches while another is in the middle of a change (here
// a way of a chain naming an entry beyond those given out, as an add has it
// for a moment) waits for the change to end and takes the table as it is
// then, instead of finding it damaged and replacing it under the other.
TEST(ClientTableFile, AProcessAttachingWhileAnotherChangesTheTableWaitsAndKeepsIt) {
    Folder folder;
    ClientTable first{};
    ASSERT_EQ(client_table_attach_file(&first, folder.table.c_str(), CAPACITY, 1000), 1);
    const int32_t slot = slot_of(&first, "10.5.0.1");
    slot_of(&first, "10.5.0.2");
    std::atomic<int> changing{0};
    std::thread change([&] {
        ClientKey key{};
        client_key_of(&first, "10.5.0.9", &key);
        client_lock_enter(&first, &key);
        // The change holds the client lock and then the table lock, as an add holds them, and
        // leaves them in reverse order.
        platform_lock_enter(first.lock);
        ClientGroup* group = &first.groups[key.bucket];
        uint32_t way = 0;
        while (group->entry_plus_one[way]) ++way;
        // used + 5 names an entry beyond those given out, which the file check would call out of
        // range if it read this chain now.
        group->entry_plus_one[way] = first.state->used + 5;
        // Set only once the bad way is in place, so the attach below starts while the chain is
        // wrong.
        changing = 1;
        // Keeps the change open long enough for the attach to meet it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The way is emptied again before the locks are left, so the table is whole by the time
        // anyone else can read it.
        group->entry_plus_one[way] = 0;
        platform_lock_leave(first.lock);
        client_lock_leave(&first, &key);
    });
    while (!changing) std::this_thread::yield();
    ClientTable second{};
    ASSERT_EQ(client_table_attach_file(&second, folder.table.c_str(), CAPACITY, 1000), 1);
    // Joined only after the attach returns; the log line then shows the file was kept with both
    // clients, not replaced.
    change.join();
    EXPECT_EQ(folder.last_line(),
              "client table file " + folder.table + ": 2 clients kept, shared with processes running");
    EXPECT_EQ(slot_of(&second, "10.5.0.1"), slot);
    client_table_destroy(&first);
    client_table_destroy(&second);
}

TEST(ClientTableFile, AFileThatIsNotTheOwnersOwnIsRefusedAndTheProcessKeepsItsOwnTable) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        const char* reason;
    } cases[] = {
        {"symlink", [](const std::string& path) { ASSERT_EQ(symlink("/tmp/elsewhere.tab", path.c_str()), 0); },
         "a symbolic link"},
        {"group-writable", [](const std::string& path) {
             write_bytes(path, "");
             chmod(path.c_str(), 0660);
         }, "writable by the group or others"},
        {"other user's", [](const std::string& path) {
             write_bytes(path, "");
             chmod(path.c_str(), 0600);
             // Gives the file to uid 65534 when the test runs as root and to root otherwise, so
             // its owner differs from the effective user.
             ASSERT_EQ(chown(path.c_str(), geteuid() == 0 ? 65534 : 0, static_cast<gid_t>(-1)), 0)
                 << "needs root or a file of root";
         }, "owned by another user"},
        {"folder", [](const std::string& path) { std::filesystem::create_directory(path); }, "not a plain file"},
    };
    for (const Case& c : cases) {
        Folder folder;
        c.make(folder.table);
        ClientTable table{};
        // A refused file gives 0, and the table stays unattached with no mapping.
        EXPECT_EQ(client_table_attach_file(&table, folder.table.c_str(), CAPACITY, 1000), 0) << c.what;
        EXPECT_EQ(folder.last_line(), "client table file " + folder.table + " refused (" + c.reason +
                                          "): this process keeps its own client table")
            << c.what;
        EXPECT_EQ(table.file_base, nullptr);
    }
    // Through system.ini: the filter goes on with a table of its own.
    std::string elsewhere = temp_folder();
    FilterFolder filter("$allow_anti_ddos_cc = \"1\"\n$client_table_file = \"clients.tab\"\n");
    // Removes the clients.tab the folder's start already made, so the link can take its place.
    std::filesystem::remove(filter.path() + "clients.tab");
    std::filesystem::create_symlink(elsewhere + "/target", filter.path() + "clients.tab");
    // Restarting makes the filter attach again, now meeting the link.
    filter_stop();
    filter_start(filter.path().c_str());
    // No mapping, but the filter still has groups of its own, so screening goes on in process
    // memory.
    EXPECT_EQ(client_table.file_base, nullptr);
    EXPECT_NE(client_table.groups, nullptr);
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/target")) << "nothing made through the link";
    std::filesystem::remove_all(elsewhere);
}

// A table file of CAPACITY with a few clients, as bytes.
std::string valid_file(const std::string& path) {
    ClientTable table{};
    EXPECT_EQ(client_table_attach_file(&table, path.c_str(), CAPACITY, 1000), 1);
    // 40 of the 64 entries are given out, so some chains hold entries for the chain cases to
    // damage.
    for (int i = 0; i < 40; ++i) slot_of(&table, ("10.1.0." + std::to_string(i)).c_str());
    client_table_destroy(&table);
    return read_bytes(path);
}

template <typename T>
void put(std::string* bytes, size_t at, T value) {
    // memcpy writes the value at any offset without an aligned store; the bytes match the file's
    // own, since this machine wrote it.
    memcpy(&(*bytes)[at], &value, sizeof value);
}

TEST(ClientTableFile, ADamagedOrForeignFileIsReplacedByAFreshTableWithOneLineSayingWhy) {
    Folder folder;
    const std::string good = valid_file(folder.table);
    ClientTableLayout layout;
    // The offsets that the file lays out for CAPACITY, so each case can aim at one field.
    client_table_layout_of(CAPACITY, client_bucket_count_for(CAPACITY), &layout);
    const size_t state_at = offsetof(ClientTableHeader, state);
    const size_t first_group = layout.groups_at;
    struct Case {
        const char* what;
        std::function<void(std::string*)> damage;
        const char* reason;
    } cases[] = {
        {"empty", [](std::string* b) { b->clear(); }, "new"},
        {"cut short", [](std::string* b) { b->resize(100); }, "shorter than its header"},
        {"foreign", [](std::string* b) { (*b)[0] = 'X'; }, "not a client table file"},
        {"another layout", [](std::string* b) { put<uint32_t>(b, offsetof(ClientTableHeader, layout), 2); },
         "of another layout"},
        {"another size", [](std::string* b) { put<int32_t>(b, offsetof(ClientTableHeader, capacity), 128); },
         "made for another table size"},
        {"a page lost", [](std::string* b) { b->resize(b->size() - 4096); }, "of another size than its layout"},
        {"offset moved", [](std::string* b) { put<uint64_t>(b, offsetof(ClientTableHeader, holds_at), 64); },
         "damaged: offsets out of place"},
        {"last boot", [](std::string* b) { (*b)[offsetof(ClientTableHeader, boot_id)] ^= 1; },
         "made before the last reboot"},
        {"half made", [](std::string* b) { put<int32_t>(b, offsetof(ClientTableHeader, ready), 0); },
         "never laid out whole"},
        {"count", [&](std::string* b) { put<int32_t>(b, state_at + offsetof(ClientTableState, used), -1); },
         "damaged: counts out of range"},
        {"entry out of range", [&](std::string* b) { put<int32_t>(b, first_group, CAPACITY + 7); },
         "damaged: a chain names an entry out of range"},
        {"named twice", [&](std::string* b) {
             // The first chain that holds an entry names it in its second way too.
             size_t at = first_group;
             // Looks for the first group whose way 0 is non-zero; a zero in a way means it is
             // empty.
             int32_t way0 = 0;
             for (;; at += sizeof(ClientGroup)) {
                 memcpy(&way0, &(*b)[at], sizeof way0);
                 if (way0) break;
             }
             // Offset 4 is way 1, given the same entry as way 0.
             put<int32_t>(b, at + 4, way0);
         }, "damaged: an entry in two places"},
        {"gap", [&](std::string* b) {
             // Way 0 is emptied while way 1 names entry 0 (stored as 1), leaving a hole before a
             // used way.
             put<int32_t>(b, first_group, 0);
             put<int32_t>(b, first_group + 4, 1);
         }, "damaged: a gap in a chain"},
        {"spare list", [&](std::string* b) { put<int32_t>(b, state_at + offsetof(ClientTableState, free_spare), -5); },
         "damaged: the spare list out of range"},
        {"download record", [&](std::string* b) { put<int32_t>(b, layout.holds_at + 4, CAPACITY + 9); },
         "damaged: a download record"},
    };
    for (const Case& c : cases) {
        // Each case damages a fresh copy of the good bytes, so no case carries another's damage.
        std::string bytes = good;
        c.damage(&bytes);
        write_bytes(folder.table, bytes);
        // Owner-only again, so the attach gets past the mode check to the contents whatever mode
        // the write left.
        chmod(folder.table.c_str(), 0600);
        ClientTable table{};
        ASSERT_EQ(client_table_attach_file(&table, folder.table.c_str(), CAPACITY, 1000), 1) << c.what;
        const std::string line = folder.last_line();
        EXPECT_EQ(line, "client table file " + folder.table + " " + c.reason + ": a fresh client table") << c.what;
        EXPECT_EQ(table.state->used, 0) << c.what;
        // A fresh table gives its first address slot 0, even one the old file held.
        EXPECT_EQ(slot_of(&table, "10.1.0.3"), 0) << c.what << ": the fresh table works";
        client_table_destroy(&table);
        // The replaced file is back at the layout's size, whether the damage cut it short, emptied
        // it or dropped a page.
        EXPECT_EQ(std::filesystem::file_size(folder.table), layout.file_bytes) << c.what;
    }
}

// Runs `child` in a forked process that attaches the table and is killed
// (SIGKILL) at the end of it.
void in_killed_process(const std::string& path, const std::function<void(ClientTable*)>& child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ClientTable table{};
        // Exit code 3 marks a failed attach; the parent's check below then fails, since the child
        // was not killed.
        if (client_table_attach_file(&table, path.c_str(), CAPACITY, 1000) != 1) _exit(3);
        child(&table);
        // SIGKILL ends the child with no destructor or detach, leaving its locks and downloads as
        // they were; _exit(4) is reached only if the kill fails.
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Any other ending, such as a normal exit, fails the test and prints the raw status.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ClientTableFile, AProcessKilledHoldingALockOrDownloadsNeitherFreezesNorLeaks) {
    Folder folder;
    ClientTable table{};
    ASSERT_EQ(client_table_attach_file(&table, folder.table.c_str(), CAPACITY, 1000), 1);
    const int32_t slot = slot_of(&table, "10.2.0.1");

    // Killed holding the client's lock in the middle of a change that left
    // a way of the chain naming an entry twice; and holding two downloads.
    in_killed_process(folder.table, [&](ClientTable* child) {
        int32_t hold = 0;
        platform_lock_enter(child->download_lock);
        client_download_begin(child, slot, &hold);
        client_download_begin(child, slot, &hold);
        platform_lock_leave(child->download_lock);
        ClientKey key{};
        client_key_of(child, "10.2.0.1", &key);
        client_lock_enter(child, &key);
        ClientGroup* group = &child->groups[key.bucket];
        // Way 1 is given way 0's entry and tag, so the chain names one entry twice while the child
        // holds the lock.
        group->entry_plus_one[1] = group->entry_plus_one[0];
        group->tags[1] = group->tags[0];
    });
    // The dead child's two downloads still count against the slot until they are given back.
    EXPECT_EQ(client_downloads(client_slot_at(&table, slot)), 2);

    // The next to enter takes the lock over and mends the chain.
    EXPECT_EQ(slot_of(&table, "10.2.0.1"), slot);
    ClientKey key{};
    client_key_of(&table, "10.2.0.1", &key);
    // After the takeover, one walk of the chain finds the entry once.
    EXPECT_EQ(client_chain_length_locked(&table, &key), 1) << "the entry named twice, kept once";
    EXPECT_EQ(folder.last_line(), "client table: a process ended holding a client lock; its chains were mended");

    // The downloads of the killed process are given back.
    platform_lock_enter(table.download_lock);
    // Under the download lock, the count given back is the two downloads of the ended process.
    EXPECT_EQ(client_table_give_back_ended_locked(&table), 2);
    platform_lock_leave(table.download_lock);
    EXPECT_EQ(client_downloads(client_slot_at(&table, slot)), 0);

    // Killed holding the table lock and the download lock: neither freezes.
    in_killed_process(folder.table, [](ClientTable* child) {
        platform_lock_enter(child->lock);
        platform_lock_enter(child->download_lock);
    });
    // A new address, so the lookup adds an entry, which an add does under the table lock the child
    // died holding.
    EXPECT_EQ(slot_of(&table, "10.2.0.2"), slot + 1);
    int32_t hold = 0;
    platform_lock_enter(table.download_lock);
    // Begin returns the slot's download count afterwards, 1, and end returns it after, 0, both
    // under the download lock the child died holding.
    EXPECT_EQ(client_download_begin(&table, slot, &hold), 1);
    EXPECT_EQ(client_download_end(&table, slot, hold), 0);
    platform_lock_leave(table.download_lock);
    client_table_destroy(&table);
}

TEST(ClientTableFile, TheFilterKeepsBlocksAcrossARestartWhenTheKeyIsSet) {
    const std::string folder_ini = "$allow_request_method = \"GET\"\n$allow_anti_ddos_cc = \"1\"\n"
                                   "$ddos_site_pagecount = \"3\"\n$ddos_site_interval = \"10\"\n"
                                   "$ddos_block_time = \"30\"\n$client_table_file = \"clients.tab\"\n";
    FilterFolder folder(folder_ini);
    // The client_table_file key makes the started filter attach the file.
    ASSERT_NE(client_table.file_base, nullptr);
    auto request = [] {
        FakeRequest r("10.3.0.1", "GET", "/index.htm");
        return r.preproc();
    };
    // With a limit of 3 pages in 10 seconds, three requests pass and the fourth is blocked for 30
    // seconds.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(request(), SF_STATUS_REQ_FINISHED);
    filter_stop();
    // A restart detaches and attaches the file again; the block is kept in it.
    filter_start(folder.path().c_str());
    EXPECT_EQ(request(), SF_STATUS_REQ_FINISHED) << "still blocked after the restart";
    std::vector<std::string> lines = folder.log_messages();
    // The last line says the client was denied again, which comes from the block found in the
    // table, not a new count.
    EXPECT_EQ(lines.back(), "access deny again! ip=10.3.0.1 url=/index.htm");
}

}  // namespace
