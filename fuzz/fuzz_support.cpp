/*
 * Gives the fuzz targets scratch folders, file writing, scrambled word lists, a sample dictionary,
 * a silenced stdout and a fake filter connection. connection_init points the context's
 * ServerContext back at its FakeConnection and installs fake_alloc_mem as AllocMem. That allocator
 * records each block with its requested size, connection_block_size looks a block up by its start,
 * and connection_reset frees them all. A target calls init once, then reset between inputs.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/word_lists.h"

namespace fuzz {

std::string make_scratch_folder(const char* tag) {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quill-" + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    // mkdtemp rewrites the XXXXXX in place, so it needs this writable, NUL-terminated copy rather
    // than the std::string.
    if (!mkdtemp(buffer.data())) {
        perror("mkdtemp");
        abort();
    }
    return std::string(buffer.data()) + "/";
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) {
        perror(path.c_str());
        abort();
    }
    // An empty `bytes` writes nothing, leaving an empty file.
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) abort();
    fclose(file);
}

std::string scrambled_word_list(const std::vector<std::string>& words) {
    std::string plain;
    for (const std::string& word : words) {
        plain += word;
        plain.push_back('\0');
    }
    // The scrambled text has the same byte count as the plain list, one NUL after each word
    // included.
    std::string stored(plain.size(), '\0');
    scramble_bytes(reinterpret_cast<const unsigned char*>(plain.data()),
                   reinterpret_cast<unsigned char*>(stored.data()), static_cast<int>(plain.size()));
    return stored;
}

const std::vector<std::string>& sample_dictionary_words() {
    static const std::vector<std::string> words = {
        "QQ", "abc", "abcd", "union",
        "\xB2\xE2\xCA\xD4",          // "test" (two GBK characters)
        "\xD6\xD0\xCE\xC4",          // "Chinese" (two GBK characters)
        "\xD6\xD0\xCE\xC4\xD7\xD6",  // "Chinese character" (three GBK characters)
        "\xB2\xE2" "a",              // one GBK character and a letter
        "abcdefghijklmn",            // 14 bytes: loaded, never matched
    };
    return words;
}

void silence_stdout() {
    if (!freopen("/dev/null", "w", stdout)) abort();
}

// The recorded size is the one asked for; a request of 0 still gets a 1-byte block so that malloc
// returns a distinct pointer.
static VOID* WINAPI fake_alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
    auto* connection = static_cast<FakeConnection*>(pfc->ServerContext);
    // Lets a target drive the filter's handling of a null AllocMem result.
    if (connection->fail_alloc) return nullptr;
    void* block = malloc(size ? size : 1);
    if (!block) return nullptr;
    connection->blocks.push_back(block);
    connection->block_sizes.push_back(size);
    return block;
}

void connection_init(FakeConnection* connection) {
    memset(&connection->pfc, 0, sizeof connection->pfc);
    connection->pfc.cbSize = sizeof connection->pfc;
    connection->pfc.Revision = HTTP_FILTER_REVISION;
    connection->pfc.ServerContext = connection;
    connection->pfc.AllocMem = fake_alloc_mem;
}

void connection_reset(FakeConnection* connection) {
    for (void* block : connection->blocks) free(block);
    connection->blocks.clear();
    connection->block_sizes.clear();
    // The next input then starts with no per-connection filter context and with allocation
    // working.
    connection->pfc.pFilterContext = nullptr;
    connection->fail_alloc = false;
}

// Linear search on the block's start only; a pointer into the middle of a block returns 0.
size_t connection_block_size(const FakeConnection* connection, const void* pointer) {
    for (size_t i = 0; i < connection->blocks.size(); i++)
        if (connection->blocks[i] == pointer) return connection->block_sizes[i];
    return 0;
}

void require(bool condition, const char* what) {
    if (condition) return;
    // The message goes to stderr, which stays open after silence_stdout.
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

}  // namespace fuzz
