// load_config over arbitrary file contents: every text field and list entry
// stays terminated inside its own size, and list counts never pass 64.
#include <cstdio>
#include <cstring>
#include <vector>

#include "filter/filter_config.h"
#include "fuzz/fuzz_support.h"

// One FilterConfig shared by every input; it is refilled before each load, so nothing carries over
// from the last input.
static FilterConfig config;

// True when a NUL lies inside the field's N bytes, so a string read of it stays within the field.
template <size_t N>
static bool terminated(const char (&field)[N]) {
    return memchr(field, 0, N) != nullptr;
}

// Every one of the SETTING_LIST_ENTRIES entries must hold a NUL, the unused ones past count
// included.
static void check_list(const SettingList& list) {
    fuzz::require(list.count >= 0 && list.count <= SETTING_LIST_ENTRIES, "list count in range");
    for (int i = 0; i < SETTING_LIST_ENTRIES; i++)
        fuzz::require(memchr(list.entry[i], 0, SETTING_ENTRY_SIZE) != nullptr, "list entry terminated");
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    // fmemopen refuses an empty buffer; one byte that is outside the stream
    // keeps the pointer valid.
    std::vector<char> bytes(data, data + size);
    bytes.push_back(0);
    FILE* file = fmemopen(bytes.data(), size ? size : 1, "r");
    if (!file) return 0;
    if (!size) fgetc(file);

    // The 0x5A fill holds no NUL, so any text field that load_config leaves unwritten fails the
    // terminated check below.
    memset(&config, 0x5A, sizeof config);  // load_config must zero-fill first
    ConfigNotes notes;
    load_config(file, &config, &notes);
    fclose(file);

    fuzz::require(notes.cut_count >= 0 && notes.cut_count <= CONFIG_NOTE_MAX, "note count in range");
    fuzz::require(terminated(config.ad_file_path) && terminated(config.filt_dict_file_path) &&
                      terminated(config.anti_cc_file_path) &&
                      terminated(config.anti_injection_file_path) &&
                      terminated(config.anti_injection_error_page) &&
                      terminated(config.anti_ddos_cc_error_page) &&
                      terminated(config.allow_request_error_page) &&
                      terminated(config.anti_proxy_error_page) &&
                      terminated(config.post_data_error_page) &&
                      terminated(config.refuse_request_error_page) &&
                      terminated(config.anti_steal_dummy_path),
                  "text fields terminated");
    // After loading, ad_text must be empty and ad_text_length zero, whatever the input holds.
    fuzz::require(config.ad_text[0] == 0 && config.ad_text_length == 0,
                  "ad text is not read from system.ini");
    // These are the list settings checked: download and anti-steal suffixes, referer hosts,
    // refused suffixes and allowed methods.
    const SettingList* lists[] = {&config.download_suffix_name, &config.anti_steal_referer_host,
                                  &config.anti_steal_suffix_name,
                                  &config.refuse_request_suffix_name, &config.allow_request_method};
    for (const SettingList* list : lists) check_list(*list);
    return 0;
}
