// Decoding and writing runs of percent escapes sixteen at a time, for the
// form decoder and encoder: a browser sends every byte of a non-ASCII field
// value as "%XX", and the rebuilt body has every byte but the space so.
#pragma once
#include <cstdint>

// Bytes of raw text one call looks at: sixteen escapes.
constexpr int ESCAPE_RUN_BYTES = 48;

// When the 48 bytes at `raw` are sixteen escapes ('%' and two hexadecimal
// digits, either case), writes their sixteen bytes to `out` and returns 1;
// otherwise writes nothing and returns 0. Null when this processor lacks the
// instructions (the decoder then takes every escape alone).
using EscapeRunDecoder = int (*)(const unsigned char* raw, unsigned char* out);
EscapeRunDecoder escape_run_decoder();

// When none of the 16 bytes at `text` is a space or a NUL, writes their 48
// bytes of escapes ('%' and two upper-case digits each) to `out` and returns
// 1; otherwise writes nothing and returns 0. Null as above.
using EscapeRunEncoder = int (*)(const unsigned char* text, unsigned char* out);
EscapeRunEncoder escape_run_encoder();
