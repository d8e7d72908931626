// The SEND_RAW_DATA handler fed random sequences of chunks of one HTML
// response, through filter_proc as the server calls it. The filter is started
// once on a scratch folder with the advertisement and the word filter on and
// a small dictionary.
//
// Input: one byte of flags, then the response bytes; the text "<<CUT>>" ends a
// chunk. Flags: bit 0 clear = the response is HTML; bit 1 = AllocMem fails;
// bit 2 = hand the handler a buffer with spare room (cbInBuffer > cbInData).
//
// Every chunk lies in an exact-size heap block, as do the blocks AllocMem
// gives, so a write past either is an AddressSanitizer report. A chunk the
// handler keeps must come back the same length with only '*' where it
// changed; a replaced chunk must lie inside a block from AllocMem and carry
// the advertisement.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/filter_proc.h"
#include "filter/filter_state.h"
#include "filter/request_context.h"
#include "fuzz/fuzz_support.h"

using fuzz::require;

static const char AD_TEXT[] = "<div class=\"ad\">QQ abc</div>";
static fuzz::FakeConnection connection;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    std::string folder = fuzz::make_scratch_folder("rawdata");
    fuzz::write_file(folder + "system.ini",
                     "$ad_file_path \"ad.txt\"\n"
                     "$filt_dict_file_path \"dict.dat\"\n"
                     "$allow_ad \"1\"\n"
                     "$allow_filt \"1\"\n"
                     "$allow_request_method \"GET,POST\"\n");
    fuzz::write_file(folder + "ad.txt", AD_TEXT);
    fuzz::write_file(folder + "dict.dat", fuzz::scrambled_word_list(fuzz::sample_dictionary_words()));
    filter_start(folder.c_str());
    atexit(filter_stop);  // as the module's detach would: closes the log before the leak check
    require(filter_config && filter_config->allow_ad && filter_config->allow_filt,
            "filter started with the fixture's settings");
    require(filter_config->ad_text_length == static_cast<int>(strlen(AD_TEXT)), "ad text loaded");
    fuzz::connection_init(&connection);
    return 0;
}

static std::vector<std::string> split_chunks(const char* bytes, size_t size) {
    static const std::string cut = "<<CUT>>";
    std::vector<std::string> chunks;
    std::string all(bytes, size);
    size_t from = 0;
    for (;;) {
        size_t at = all.find(cut, from);
        if (at == std::string::npos) break;
        chunks.push_back(all.substr(from, at - from));
        from = at + cut.size();
    }
    chunks.push_back(all.substr(from));
    return chunks;
}

static void send_chunk(const std::string& chunk, bool spare_room) {
    DWORD room = static_cast<DWORD>(chunk.size() + (spare_room ? 16 : 0));
    char* buffer = static_cast<char*>(malloc(room ? room : 1));
    memcpy(buffer, chunk.data(), chunk.size());
    HTTP_FILTER_RAW_DATA raw = {buffer, static_cast<DWORD>(chunk.size()), room, 0};

    DWORD status = filter_proc(&connection.pfc, SF_NOTIFY_SEND_RAW_DATA, &raw);
    require(status == SF_STATUS_REQ_NEXT_NOTIFICATION, "raw data always goes on");
    require(raw.cbInData <= raw.cbInBuffer, "data fits the buffer it is in");

    if (raw.pvInData == buffer) {
        require(raw.cbInData == chunk.size(), "a kept chunk keeps its length");
        for (size_t i = 0; i < chunk.size(); i++)
            require(buffer[i] == chunk[i] || buffer[i] == '*', "a kept chunk changes only to '*'");
    } else {
        size_t block = fuzz::connection_block_size(&connection, raw.pvInData);
        require(block != 0, "a replaced chunk comes from AllocMem");
        require(raw.cbInBuffer <= block, "the replacement's size is what was allocated");
        std::string sent(static_cast<const char*>(raw.pvInData), raw.cbInData);
        require(sent.find(AD_TEXT) != std::string::npos, "a replaced chunk carries the advertisement");
    }
    free(buffer);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) return 0;
    unsigned flags = data[0];
    RequestContext context;
    memset(&context, 0, sizeof context);
    context.is_html = (flags & 1) == 0;
    context.client_slot = -1;
    connection.pfc.pFilterContext = &context;
    connection.fail_alloc = (flags & 2) != 0;

    for (const std::string& chunk : split_chunks(reinterpret_cast<const char*>(data + 1), size - 1))
        send_chunk(chunk, (flags & 4) != 0);
    require(context.charset >= CHARSET_UNDECIDED && context.charset <= CHARSET_UTF8, "charset value");
    require(context.gbk_carry == 0 || context.gbk_carry == 1, "carry is a flag");
    fuzz::connection_reset(&connection);
    return 0;
}
