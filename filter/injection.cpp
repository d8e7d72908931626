#include "filter/injection.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/key_table.h"
#include "common/url_helpers.h"
#include "filter/filter_state.h"

namespace {

// The token being built. A token that would outgrow the buffer is longer
// than any listed word (at most 253 bytes), so it is marked and never found.
// A token of up to 8 bytes is its own key (its bytes, the first one lowest),
// read from the buffer in one load: its first 8 bytes are zeroed at the
// start, so bytes past a token's end are old token bytes or zeros, and are
// masked off.
struct Token {
    char bytes[INJECTION_TOKEN_SIZE];
    int32_t length;
    int overflowed;
};
static_assert(INJECTION_TOKEN_SIZE >= 9, "a key of 8 bytes and its end");
static_assert(std::endian::native == std::endian::little, "the first byte of a key is its lowest");

void token_clear(Token* token) {
    token->length = 0;
    token->overflowed = 0;
}

void token_append(Token* token, unsigned char byte) {
    if (token->length >= INJECTION_TOKEN_SIZE - 1) {
        token->overflowed = 1;
        return;
    }
    token->bytes[token->length++] = static_cast<char>(byte);
}

// Bytes of a query value that only ever join the token: everything but '%',
// the separators '&' and '+', and bytes of 0x80 or more.
struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain() {
        for (int byte = 0; byte < 0x80; ++byte) plain[byte] = byte != '%' && byte != '&' && byte != '+';
    }
};
constexpr PlainBytes PLAIN_BYTES;

// Looks the token up, then empties it. 1 when it is a listed word.
int token_listed(Token* token) {
    int listed = 0;
    if (!token->overflowed) {
        // Only whether the word is listed counts, not its slot: the chain is
        // walked in place.
        KeyHash key{};
        if (token->length <= 8) {
            uint64_t packed;
            memcpy(&packed, token->bytes, sizeof packed);
            if (token->length < 8) packed &= (uint64_t{1} << (8 * token->length)) - 1;
            key.h1 = static_cast<uint32_t>(packed);
            key.h2 = static_cast<uint32_t>(packed >> 32);
        } else {
            token->bytes[token->length] = 0;
            make_key_hash(token->bytes, token->length, &key);
        }
        listed = key_chain_has(key_table_chain(injection_list, key.h1, key.h2), key.h1, key.h2);
    }
    token_clear(token);
    return listed;
}

}  // namespace

int detect_injection(const char* query) {
    if (!injection_list) return 0;
    const char* first_equals = strchr(query, '=');
    if (!first_equals) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(query);
    const size_t end = strlen(query);
    size_t p = static_cast<size_t>(first_equals - query) + 1;
    Token token;
    memset(token.bytes, 0, 8);
    token_clear(&token);

    while (p < end) {
        unsigned char byte = bytes[p];
        if (PLAIN_BYTES.plain[byte]) {
            token_append(&token, byte);
            ++p;
            continue;
        }
        // An escape is decoded only when at least one byte follows its two digits.
        if (byte == '%' && p + 3 < end) {
            int value = hex_pair_value(query[p + 1], query[p + 2]);
            if (value < 0) {
                ++p;  // the '%' alone is dropped; its two bytes are read as they come
                continue;
            }
            if (value >= 0x80 || value == 0x20) {
                if (token.length > 0 && token_listed(&token)) return 1;
                token_clear(&token);
            } else {
                token_append(&token, static_cast<unsigned char>(value));
            }
            p += 3;
            continue;
        }
        if (byte >= 0x80 || byte == '&' || byte == '+') {
            // A raw separator looks the token up even when it is empty.
            if (token_listed(&token)) return 1;
            if (byte == '&') {
                const char* next_equals = strchr(query + p + 1, '=');
                if (!next_equals) return 0;
                p = static_cast<size_t>(next_equals - query);
            }
            ++p;
            continue;
        }
        token_append(&token, byte);
        ++p;
    }
    if (token.length > 0 && token_listed(&token)) return 1;
    return 0;
}

int refuse_injection(int found, const char* address, const char* url, Refusal* refusal) {
    if (!found) return 0;
    // "SQL injection attack!"
    return refuse(refusal, filter_config->anti_injection_error_page,
                  "sql\xd7\xa2\xc8\xeb\xb9\xa5\xbb\xf7! ip=%s url=%s", address, url);
}
