// A client table file as attach reads it: a sound table of 64 addresses
// (made once) with patches from the input written over it anywhere, in the
// header, the chains, the entries or the records. The check must never read
// outside the bytes it is given; a file it takes must then work: attached,
// looked up, filled past its capacity and detached, with no access out of
// bounds (AddressSanitizer) and no chain that loops.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filter/client_table.h"
#include "filter/client_table_file.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

using fuzz::require;

namespace {

constexpr int32_t CAPACITY = 64;

struct Fixture {
    std::string folder = fuzz::make_scratch_folder("client-table");
    std::string path = folder + "clients.tab";
    std::vector<unsigned char> sound;
    char boot_id[CLIENT_BOOT_ID_SIZE] = "";
};

int32_t lookup(ClientTable* table, const char* address) {
    ClientKey key{};
    client_key_of(table, address, &key);
    client_lock_enter(table, &key);
    int32_t slot = find_client_slot_locked(table, &key, client_table_tick(table));
    client_lock_leave(table, &key);
    return slot;
}

std::vector<unsigned char> read_all(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    unsigned char block[65536];
    size_t got = 0;
    while ((got = fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    fclose(file);
    return bytes;
}

Fixture& fixture() {
    static Fixture* made = [] {
        Fixture* f = new Fixture;
        platform_boot_id(f->boot_id, sizeof f->boot_id);
        ClientTable table{};
        require(client_table_attach_file(&table, f->path.c_str(), CAPACITY, 1000) == 1, "the sound table is made");
        for (int i = 0; i < 48; ++i) lookup(&table, ("10.0.0." + std::to_string(i)).c_str());
        client_table_destroy(&table);
        f->sound = read_all(f->path);
        require(!f->sound.empty(), "the sound table is read back");
        return f;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = fixture();
    // Each patch: a 4-byte offset (taken modulo the size), a length byte
    // (1 to 8) and that many bytes. A final byte below 8 cuts the file to a
    // multiple of 4096 bytes below its size.
    std::vector<unsigned char> bytes = f.sound;
    size_t at = 0;
    while (at + 5 <= size) {
        uint32_t offset = 0;
        memcpy(&offset, data + at, 4);
        size_t length = data[at + 4] % 8 + 1;
        at += 5;
        if (at + length > size) length = size - at;
        size_t to = offset % bytes.size();
        if (to + length > bytes.size()) length = bytes.size() - to;
        memcpy(&bytes[to], data + at, length);
        at += length;
    }
    if (at < size && data[at] < 8) bytes.resize(bytes.size() - 4096u * (data[at] + 1u) % bytes.size());

    // The check reads an exact-size copy: a read past it is a report.
    std::vector<unsigned char> exact(bytes);
    char why[160];
    int usable = client_table_file_check(exact.data(), exact.size(), CAPACITY, client_bucket_count_for(CAPACITY),
                                         f.boot_id, why, sizeof why);
    if (!usable) {
        require(why[0] != 0, "a refusal says why");
        return 0;
    }
    fuzz::write_file(f.path, std::string(bytes.begin(), bytes.end()));
    ClientTable table{};
    require(client_table_attach_file(&table, f.path.c_str(), CAPACITY, 0) == 1, "a sound file is attached");
    for (int i = 0; i < 100; ++i) {
        int32_t slot = lookup(&table, ("10.0.0." + std::to_string(i)).c_str());
        require(slot >= 0 && slot <= CAPACITY, "every address gets a slot");
    }
    client_table_destroy(&table);
    return 0;
}
