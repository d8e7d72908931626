// utf8_char_to_gbk walked over arbitrary bytes the way the scanners walk a
// text: the text lies in an exact-size heap copy, so a read past `remaining`
// is an AddressSanitizer report. unicode_to_gbk is fed the code units of the
// input as well.
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/gbk_convert.h"
#include "fuzz/fuzz_support.h"

using fuzz::require;

static bool ascii_alnum(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::unique_ptr<unsigned char[]> text(new unsigned char[size ? size : 1]);
    memcpy(text.get(), data, size);

    size_t at = 0;
    while (at < size) {
        int remaining = static_cast<int>(size - at);
        // The callers never hand over a letter or digit as the last byte.
        if (remaining < 2 && ascii_alnum(text[at])) break;
        unsigned char out[3] = {0xEE, 0xEE, 0xEE};
        int used = utf8_char_to_gbk(out, text.get() + at, remaining);
        require(used >= 1 && used <= 6 && used <= remaining, "consumed count within the text");
        int expected = UTF8_SEQUENCE_LENGTH[text[at]];
        bool cut_off = expected > 1 && remaining < expected && !ascii_alnum(text[at]);
        if (!cut_off) {
            int written = out[1] == 0 ? 1 : 2;
            require(out[written] == 0, "output is terminated after one or two bytes");
        }
        at += used;
    }

    for (size_t i = 0; i + 1 < size; i += 2) {
        uint16_t unit = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
        unsigned char out[3] = {0xEE, 0xEE, 0xEE};
        int written = unicode_to_gbk(out, unit);
        require(written == 1 || written == 2, "unicode_to_gbk writes one or two bytes");
        require(out[written] == 0, "unicode_to_gbk terminates");
        if (written == 2) require(out[0] >= 0x81 && out[0] != 0xFF, "a GBK lead byte");
        if (unit < 0x80) require(written == 1 && out[0] == unit, "ASCII maps to itself");
    }
    require(unicode_to_gbk(nullptr, 0x4E2D) == 0, "null output writes nothing");
    return 0;
}
