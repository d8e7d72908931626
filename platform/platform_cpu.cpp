// Instruction-set detection with the cpuid instruction (through the
// compiler's <cpuid.h>, the same on Linux and on 32-bit Windows).
#include "platform/platform_cpu.h"

#if PLATFORM_X86_VECTORS
#include <cpuid.h>
#endif

namespace {

#if PLATFORM_X86_VECTORS
// The extended control register 0: which register states the operating
// system saves on a task switch (bits 1 and 2: SSE and AVX; 5 to 7: the
// AVX-512 mask registers and the upper halves of the 512-bit registers).
unsigned long long read_xcr0() {
    unsigned int low = 0;
    unsigned int high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<unsigned long long>(high) << 32) | low;
}

int detect(PlatformCpuFeature feature) {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    const bool sse2 = (edx & bit_SSE2) != 0;
    if (feature == CPU_SSE2) return sse2 ? 1 : 0;
    const bool avx_usable = (ecx & bit_OSXSAVE) && (ecx & bit_AVX) && (read_xcr0() & 0x6) == 0x6;
    if (!avx_usable) return 0;
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool avx2 = (ebx & bit_AVX2) && (ebx & bit_BMI) && (ebx & bit_BMI2);
    if (feature == CPU_AVX2 || !avx2) return avx2 ? 1 : 0;
    const bool avx512 = (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) && (ebx & bit_AVX512DQ) &&
                        (ebx & bit_AVX512VL) && (ecx & bit_AVX512VBMI) && (ecx & bit_AVX512VBMI2);
    return avx512 && (read_xcr0() & 0xE6) == 0xE6 ? 1 : 0;
}
#else
int detect(PlatformCpuFeature) { return 0; }
#endif

}  // namespace

int platform_cpu_has(PlatformCpuFeature feature) {
    static const int sse2 = detect(CPU_SSE2);
    static const int avx2 = detect(CPU_AVX2);
    static const int avx512 = detect(CPU_AVX512);
    switch (feature) {
        case CPU_SSE2:
            return sse2;
        case CPU_AVX2:
            return avx2;
        case CPU_AVX512:
            return avx512;
    }
    return 0;
}
