// The URL and text helpers over arbitrary texts and buffer sizes. Outputs go
// to heap buffers of exactly the size passed, so a write past the size is an
// AddressSanitizer report; the results are compared with what each helper
// promises where that is short to state.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/setting_value.h"
#include "common/byte_search.h"
#include "common/url_helpers.h"
#include "fuzz/fuzz_support.h"

using fuzz::require;

namespace {

// An exact-size heap copy of a text, terminated, so reads past it are caught.
std::unique_ptr<char[]> heap_text(const std::string& text) {
    // Copying size+1 bytes from c_str() brings the terminator along; a NUL inside the text would
    // end what the helpers read early, which is why the callers pass the cut-at-NUL `visible`
    // text.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// memchr looks at exactly `size` bytes, so the check never reads past the buffer; it only shows
// that some terminator lies inside it.
bool terminated_within(const char* buffer, size_t size) { return memchr(buffer, 0, size) != nullptr; }

// What a cut copy of `text` into `size` bytes holds.
std::string cut(const std::string& text, size_t size) { return text.substr(0, size - 1); }

void fuzz_split_url_query(const std::string& url, size_t base_size, size_t query_size) {
    auto input = heap_text(url);
    std::unique_ptr<char[]> base(new char[base_size]), query(new char[query_size]);
    split_url_query(input.get(), base.get(), base_size, query.get(), query_size);
    require(terminated_within(base.get(), base_size) && terminated_within(query.get(), query_size),
            "split_url_query terminates");
    // The expected parts split at the first '?', and each is cut to its buffer: "a/b?x=1" with
    // base_size 3 and query_size 80 must give base "a/" and query "x=1".
    size_t mark = url.find('?');
    std::string want_base = mark == std::string::npos ? url : url.substr(0, mark);
    std::string want_query = mark == std::string::npos ? "" : url.substr(mark + 1);
    require(base.get() == cut(want_base, base_size), "split_url_query base");
    require(query.get() == cut(want_query, query_size), "split_url_query query");
}

void fuzz_split_http_url(const std::string& text, size_t small_size) {
    auto input = heap_text(text);
    // Room for the whole text: the parts must rebuild it.
    size_t full = text.size() + 2;
    // Both buffers get size+2 bytes: enough for either part in full plus its terminator, and for
    // the two bytes of the "/" that a bare host gets as its rest.
    std::unique_ptr<char[]> host(new char[full]), rest(new char[full]);
    int ok = split_http_url(input.get(), host.get(), full, rest.get(), full);
    if (!ok) {
        require(host[0] == 0 && rest[0] == 0, "split_http_url empties both on failure");
    } else {
        // "http://" or "https://", in any case.
        size_t scheme = (text.size() > 4 && (text[4] == 's' || text[4] == 'S')) ? 8 : 7;
        std::string s = text.substr(scheme), h = host.get(), r = rest.get();
        if (s.find_first_of("/?") != std::string::npos)
            require(h + r == s, "split_http_url parts rebuild the text");
        else if (!s.empty() && s.back() == '#')
            require(h + "#" == s && r == "#", "split_http_url trailing '#'");
        else
            require(h == s && r == "/", "split_http_url bare host");
    }
    // Buffers too small for the parts: cut, never overrun.
    std::unique_ptr<char[]> small_host(new char[small_size]), small_rest(new char[small_size]);
    // The return value is ignored here; with parts longer than small_size only termination inside
    // each buffer is checked.
    split_http_url(input.get(), small_host.get(), small_size, small_rest.get(), small_size);
    require(terminated_within(small_host.get(), small_size) &&
                terminated_within(small_rest.get(), small_size),
            "split_http_url terminates cut outputs");
}

void fuzz_split_host_port(const std::string& text) {
    auto host = heap_text(text);
    // The port starts at a value no outcome here expects, so the check below proves that
    // split_host_port itself stored 80 when there is no ':'.
    int port = 12345;
    split_host_port(host.get(), &port);
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        require(port == 80 && text == host.get(), "split_host_port without ':'");
        return;
    }
    // With a ':' the host text is cut in place at the first colon; the port is not checked in that
    // case.
    require(std::string(host.get()) == text.substr(0, colon), "split_host_port cuts at ':'");
}

void fuzz_file_suffix(const std::string& path) {
    auto input = heap_text(path);
    std::unique_ptr<char[]> suffix(new char[FILE_SUFFIX_SIZE]);
    file_suffix_of(input.get(), suffix.get());
    require(terminated_within(suffix.get(), FILE_SUFFIX_SIZE), "file_suffix_of terminates");
    require(suffix[0] == 0 || suffix[0] == '.', "a suffix starts with its dot");
    require(strlen(suffix.get()) <= strlen(input.get()), "a suffix is part of the path");
}

void fuzz_served_path(const std::string& path, size_t small_size) {
    auto input = heap_text(path);
    // The input has no inner NUL, so strlen equals the text's size; two extra bytes give room for
    // a leading '/' and the terminator.
    const size_t size = strlen(input.get()) + 2;
    std::unique_ptr<char[]> served(new char[size]);
    served_path_of(input.get(), served.get(), size);
    require(terminated_within(served.get(), size), "served_path_of terminates");
    const std::string out = served.get();
    // An empty result passes without the shape checks, and the small-buffer call is skipped.
    if (out.empty()) return;
    require(out[0] == '/', "a served path starts at the root");
    require(out.find("//") == std::string::npos, "slashes are merged");
    require(out.find("/./") == std::string::npos && out.find("/../") == std::string::npos,
            "no dot segment is left");
    std::unique_ptr<char[]> small(new char[small_size]);
    // This second call, with a buffer of 1 to 80 bytes, is only checked for termination, not
    // content.
    served_path_of(input.get(), small.get(), small_size);
    require(terminated_within(small.get(), small_size), "served_path_of terminates a cut path");
}

void fuzz_hex_pair(char first, char second) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Either byte not a hex digit makes the expected value -1; '4' and 'f' give 4*16+15 = 79.
    int want = digit(first) < 0 || digit(second) < 0 ? -1 : digit(first) * 16 + digit(second);
    require(hex_pair_value(first, second) == want, "hex_pair_value");
}

void fuzz_find_bytes(const std::string& haystack, const std::string& pattern) {
    // Exactly the bytes available, no terminator: the last allowed position
    // may read up to the last byte and no further.
    std::unique_ptr<char[]> start(new char[haystack.size() + 1]);
    memcpy(start.get(), haystack.data(), haystack.size());
    std::unique_ptr<char[]> needle(new char[pattern.size() + 1]);
    memcpy(needle.get(), pattern.data(), pattern.size());
    // This counts the start offsets at which the pattern fits: 5 bytes and a 2-byte pattern give
    // 4, offsets 0 to 3; a longer pattern gives 0 or less, and then -1 is expected.
    int positions = static_cast<int>(haystack.size()) - static_cast<int>(pattern.size()) + 1;
    int found = find_bytes(start.get(), positions, needle.get(), static_cast<int>(pattern.size()));
    size_t want = positions > 0 ? haystack.find(pattern) : std::string::npos;
    require(found == (want == std::string::npos ? -1 : static_cast<int>(want)), "find_bytes");
}

void fuzz_setting_value(const std::string& line, const std::string& key, size_t value_size) {
    auto input = heap_text(line);
    auto key_text = heap_text(key);
    std::unique_ptr<char[]> value(new char[value_size]);
    int result = setting_value(input.get(), key_text.get(), value.get(), value_size);
    require(result == SETTING_ABSENT || result == SETTING_TAKEN || result == SETTING_CUT,
            "setting_value result");
    if (result == SETTING_ABSENT) return;
    require(terminated_within(value.get(), value_size), "setting_value terminates");
    std::string visible = input.get();
    // The expected value is everything between the line's first and last '"': for `$a="xy"` and
    // value_size 2, SETTING_CUT with "x".
    size_t open = visible.find('"'), close = visible.rfind('"');
    require(open != std::string::npos && close > open, "a taken value lies between two quotes");
    std::string want = visible.substr(open + 1, close - open - 1);
    if (result == SETTING_TAKEN) require(value.get() == want, "setting_value copies the value");
    if (result == SETTING_CUT) require(value.get() == cut(want, value_size), "setting_value cut");
}

void fuzz_split_setting_list(const std::string& value, char separator) {
    auto input = heap_text(value);
    // The list is on the heap, so a write past its table lands outside the allocated block.
    std::unique_ptr<SettingList> list(new SettingList);
    int whole = split_setting_list(input.get(), separator, list.get());
    // Readers walk entry[0..count): a count past the table would send them
    // beyond it.
    require(list->count >= 1 && list->count <= SETTING_LIST_ENTRIES, "split_setting_list count");
    std::string joined;
    for (int i = 0; i < list->count; i++) {
        require(terminated_within(list->entry[i], SETTING_ENTRY_SIZE), "list entry terminated");
        if (i) joined.push_back(separator);
        joined += list->entry[i];
    }
    // A whole split must join back exactly: "a,b" with ',' gives entries "a" and "b", rejoined as
    // "a,b".
    if (whole) require(joined == std::string(input.get()), "entries rebuild the value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    // Sizes start at 1 because cut() takes size-1 bytes, and a size of 0 would leave no room even
    // for a terminator.
    size_t size_a = provider.ConsumeIntegralInRange<size_t>(1, 80);
    size_t size_b = provider.ConsumeIntegralInRange<size_t>(1, 80);
    // The readers split at ','; any byte but NUL (which ends the text) will do.
    char separator = provider.ConsumeIntegral<char>();
    if (!separator) separator = ',';
    // The key is read before the text, so it comes from the input's front, up to 40 bytes.
    std::string key = provider.ConsumeRandomLengthString(40);
    std::string text = provider.ConsumeRemainingBytesAsString();
    std::string visible = text.c_str();  // what the NUL-terminated helpers see

    fuzz_split_url_query(visible, size_a, size_b);
    fuzz_split_http_url(visible, size_a);
    fuzz_split_host_port(visible);
    fuzz_file_suffix(visible);
    fuzz_served_path(visible, size_a);
    // The raw text is used here, so either byte may be NUL.
    if (text.size() >= 2) fuzz_hex_pair(text[0], text[1]);
    // find_bytes takes lengths, so it gets the full text and key, inner NULs included.
    fuzz_find_bytes(text, key);
    // key.c_str() cuts the key at its first NUL, as a NUL-terminated reader would see it.
    fuzz_setting_value(visible, key.c_str(), size_b);
    fuzz_split_setting_list(visible, separator);
    return 0;
}
