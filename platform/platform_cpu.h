// Which vector instruction sets the processor offers, asked once at run time,
// so that one build runs on any x86 processor and uses the widest set there.
// The compiler and architecture tests for vector code live here and nowhere
// else: code above this layer includes this header and tests
// PLATFORM_X86_VECTORS before it writes x86 vector intrinsics.
#pragma once

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define PLATFORM_X86_VECTORS 1
// A function compiled for an instruction set beyond the build's baseline; it
// may be called only after platform_cpu_has says the set is there. On 32-bit
// x86 the caller's stack may be aligned to 4 bytes only, so such functions
// realign it for their vector spills.
#if defined(__i386__)
#define PLATFORM_TARGET(set) __attribute__((target(set), force_align_arg_pointer))
#else
#define PLATFORM_TARGET(set) __attribute__((target(set)))
#endif
// Every call in the function's body inlined into it where that can be, the
// calls of the inlined bodies too: a function compiled for an instruction
// set takes in generic code and the steps it calls as one body.
#define PLATFORM_FLATTEN __attribute__((flatten))
#else
#define PLATFORM_X86_VECTORS 0
#define PLATFORM_TARGET(set)
#define PLATFORM_FLATTEN
#endif

enum PlatformCpuFeature {
    CPU_SSE2 = 1,
    CPU_AVX2 = 2,  // with BMI1 and BMI2, and the operating system saving the registers
    // AVX-512 F, BW, DQ, VL, VBMI and VBMI2 with AVX2, BMI1 and BMI2, and the
    // operating system saving the mask and 512-bit registers
    CPU_AVX512 = 3,
};

// 1 when the processor (and for AVX2 the operating system) supports the
// feature, else 0; always 0 on processors other than x86.
int platform_cpu_has(PlatformCpuFeature feature);
