// GBK bytes shown as UTF-8 text, for the tools that read what the modules
// write (logs, dictionaries). The modules only ever convert the other way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What becomes of a byte that starts no GBK character (and of a control byte
// other than tab, and of a C1 control character, in the display form).
enum class UnmappedBytes {
    REPLACE,  // U+FFFD
    ESCAPE,   // the four characters \xNN, so nothing is lost from view
};

// Appends `bytes` (GBK) to `out` as UTF-8. Returns true when every byte
// formed a character of the code page.
bool gbk_to_utf8(std::string_view bytes, UnmappedBytes unmapped, std::string* out);

// The form a log line is shown in: UTF-8 text, with ESCAPE for bytes that
// form no character and for control bytes (tab kept), so a line can never
// move the terminal's cursor or change its colours. A line that is already
// valid UTF-8 and holds at least one multi-byte character is taken as UTF-8
// (URLs a client sent in UTF-8); anything else is read as GBK.
std::string display_text(std::string_view bytes);

// Decodes the UTF-8 character at text[at]: shortest form only, no
// surrogates, at most U+10FFFF. Returns its length, or 0 when it is not
// well formed.
int decode_utf8(std::string_view text, size_t at, uint32_t* code);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// Appends code point c (at most U+FFFF) as UTF-8.
void append_utf8(std::string* out, unsigned c);
