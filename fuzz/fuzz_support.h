// Shared pieces of the fuzz targets: scratch folders with the files a module
// reads at start-up, a scrambled dictionary writer, and a fake connection
// whose AllocMem hands out exact-size blocks so that AddressSanitizer sees
// every write past what the filter asked for.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/isapi.h"

namespace fuzz {

// A fresh folder under $TMPDIR (or /tmp) whose path ends in '/'. The folder
// is left behind on purpose: the filter keeps its files open until exit.
std::string make_scratch_folder(const char* tag);

// Writes `bytes` to `path` (binary), replacing the file. Aborts on failure:
// a fuzz run without its fixture would test nothing.
void write_file(const std::string& path, const std::string& bytes);

// The scrambled file form of a word list: every word followed by its NUL.
std::string scrambled_word_list(const std::vector<std::string>& words);

// Words used by the targets that load a dictionary: ASCII words of odd and
// even length, GBK words of two and three characters and a 14-byte word that
// can never match.
const std::vector<std::string>& sample_dictionary_words();

// Sends standard output to /dev/null: the loaders print a console line per
// call, which would drown the fuzzer's own report.
void silence_stdout();

// A connection as the server shows it to the filter. AllocMem gives
// malloc'ed blocks of exactly the size asked for, released by reset();
// with fail_alloc set it returns null instead.
struct FakeConnection {
    HTTP_FILTER_CONTEXT pfc;
    std::vector<void*> blocks;
    std::vector<size_t> block_sizes;
    bool fail_alloc = false;
};

void connection_init(FakeConnection* connection);
void connection_reset(FakeConnection* connection);
// Size of the AllocMem block that starts at `pointer`, or 0 when it is none.
size_t connection_block_size(const FakeConnection* connection, const void* pointer);

// Ends the process with a message when `condition` is false, so that the
// fuzzer records the input as a crash.
void require(bool condition, const char* what);

}  // namespace fuzz
