// Decoding runs of percent escapes sixteen at a time, for the form decoder:
// a browser sends every byte of a non-ASCII field value as "%XX".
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
