// Small byte-text operations shared by both modules. Texts are bytes (GBK or
// UTF-8); case folding touches ASCII letters only.
#pragma once
#include <cstddef>
#include <cstdint>

// Copies the zero-terminated `source` into `dest` of `dest_size` bytes (at
// least 1), always terminating it. Returns 1 when it fit whole, 0 when cut.
int copy_text(char* dest, size_t dest_size, const char* source);

// Same, for `length` bytes of `source` (which need not be terminated).
int copy_bytes_as_text(char* dest, size_t dest_size, const char* source, size_t length);

// 1 when the two texts are equal ignoring ASCII case, else 0.
int equals_ignore_case(const char* a, const char* b);

// 1 when `text` begins with `prefix` ignoring ASCII case, else 0.
int starts_with_ignore_case(const char* text, const char* prefix);

// Lower-cases the ASCII letters of `text` in place.
void lower_ascii(char* text);

// Decimal conversion as atoi does it: leading white space skipped, an
// optional sign, digits up to the first non-digit; no digits gives 0. Values
// beyond the 32-bit range saturate instead of overflowing.
int32_t parse_decimal(const char* text);

// 1 for ASCII letters and digits (the "C" locale's isalnum), else 0.
int is_ascii_alnum(unsigned char byte);
