// detect_injection over arbitrary queries, against a small list, compared
// with a plain restatement of the tokenising rules: the text before the
// first '=' and each name after '&' are skipped; "%hh" decodes when at least
// one byte follows it, a bad escape drops the '%'; '&', '+', a decoded space
// and any byte of 0x80 or more end a token; the first listed token hits.
// Tokens are looked up through the table's own key words, as the filter
// does, so the comparison is about how the query is cut into tokens.
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "common/key_table.h"
#include "common/word_lists.h"
#include "filter/filter_state.h"
#include "filter/injection.h"
#include "filter/request_values.h"
#include "fuzz/fuzz_support.h"

using fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::set<std::string> words = {"and", "union", "select", "'", "1=1", "--", "exec", std::string(120, 'A')};
    std::string list;
    for (const std::string& word : words) list += word + "\n";
    std::string path = fuzz::make_scratch_folder("injection") + "injection.txt";
    fuzz::write_file(path, list);
    int opened = 0;
    injection_list = load_injection_list(path.c_str(), &opened);
    require(injection_list && opened, "injection list loaded");
    return 0;
}

static bool listed(const std::string& token) {
    KeyHash key{};
    make_key_hash(token.c_str(), static_cast<int32_t>(token.size()), &key);
    key.slot = -1;
    return key_table_lookup(injection_list, &key, KEY_FIND) == 1;
}

static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int listed_token(const std::string& query) {
    size_t p = query.find('=');
    if (p == std::string::npos) return 0;
    const size_t end = query.size();
    std::string token;
    p++;
    while (p < end) {
        unsigned char b = query[p];
        if (b == '%' && p + 3 < end) {
            int high = hex_digit(query[p + 1]), low = high < 0 ? -1 : hex_digit(query[p + 2]);
            if (low < 0) {
                p += 1;
                continue;
            }
            int value = high * 16 + low;
            if (value >= 0x80 || value == 0x20) {
                if (!token.empty() && listed(token)) return 1;
                token.clear();
            } else {
                token.push_back(static_cast<char>(value));
            }
            p += 3;
            continue;
        }
        if (b >= 0x80 || b == '&' || b == '+') {
            if (listed(token)) return 1;
            token.clear();
            if (b == '&') {
                p = query.find('=', p + 1);
                if (p == std::string::npos) return 0;
            }
            p += 1;
            continue;
        }
        token.push_back(static_cast<char>(b));
        p += 1;
    }
    return !token.empty() && listed(token) ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    // The pass hands in queries of a URL that fit its buffer.
    if (size >= static_cast<size_t>(URL_READ_SIZE)) size = URL_READ_SIZE - 1;
    std::string query(reinterpret_cast<const char*>(data), size);
    query = query.c_str();
    std::unique_ptr<char[]> text(new char[query.size() + 1]);
    memcpy(text.get(), query.c_str(), query.size() + 1);
    require(detect_injection(text.get()) == listed_token(query), "detect_injection agrees with the rules");
    return 0;
}
