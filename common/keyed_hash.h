// SipHash: a hash keyed with a secret, so that whoever picks the input
// cannot pick where it lands. Tables whose keys come from clients take their
// buckets from it.
#pragma once
#include <cstddef>
#include <cstdint>

struct SipKey {
    uint64_t k0;
    uint64_t k1;
};

// The 64-bit SipHash-2-4 of `length` bytes at `data` under `key`.
uint64_t siphash24(const SipKey* key, const void* data, size_t length);
// SipHash-1-3, the same with fewer rounds: for short keys hashed on every
// request, where a secret that never leaves the process is the defence.
uint64_t siphash13(const SipKey* key, const void* data, size_t length);
