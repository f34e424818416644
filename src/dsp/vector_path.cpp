// vector path: the processor's path, its record and the paths it runs.
#include "dsp/vector_path.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) || defined(__arm__)
#include <sys/auxv.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
// XCR0 bits 1 and 2: the OS saves SSE and AVX state across context switches.
bool os_saves_avx_state()
{
    unsigned int lo, hi;
    // Faults as an illegal instruction unless the OS has set OSXSAVE, so cpu_detect tests that bit
    // first and the order of its && matters.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Both bits must be set: SSE state alone gives 0x2, not 0x6, and the answer is false.
    return (lo & 0x6) == 0x6;
}
#endif

} // namespace

// For cpu_unsupported the record keeps that path but carries the scalar kernels, kernels_of's
// default.
vector_path vector_path_of(cpu_path path)
{
    return {path, kernels_of(path)};
}

cpu_path cpu_detect()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx))
        return cpu_unsupported;
    if ((ecx & bit_AVX) && (ecx & bit_OSXSAVE) && os_saves_avx_state()) {
        unsigned int eax7, ebx7, ecx7, edx7;
        // Nested in the AVX test because AVX2 needs the same saved state; a processor without leaf
        // 7 falls back to cpu_avx.
        if (__get_cpuid_count(7, 0, &eax7, &ebx7, &ecx7, &edx7) && (ebx7 & bit_AVX2))
            return cpu_avx2;
        return cpu_avx;
    }
    if (ecx & bit_SSE3)
        return cpu_sse3;
    return cpu_unsupported;
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_ASIMD) && path_built(cpu_neon) ? cpu_neon : cpu_scalar;
#elif defined(__arm__)
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) && path_built(cpu_neon) ? cpu_neon : cpu_scalar;
#else
    return cpu_scalar;
#endif
}

// Lists the runnable paths widest first and returns their count, at most 4 (cpu_avx2); 0 leaves
// paths unwritten.
int cpu_paths(cpu_path paths[4])
{
    int count = 0;
    switch (cpu_detect()) {
    case cpu_avx2:
        paths[count++] = cpu_avx2;
        paths[count++] = cpu_avx;
        paths[count++] = cpu_sse3;
        break;
    case cpu_avx:
        paths[count++] = cpu_avx;
        paths[count++] = cpu_sse3;
        break;
    case cpu_sse3:
        paths[count++] = cpu_sse3;
        break;
    case cpu_neon:
        paths[count++] = cpu_neon;
        break;
    // Adds nothing here: the shared line after the switch appends cpu_scalar once.
    case cpu_scalar:
        break;
    default:
        return 0;
    }
    paths[count++] = cpu_scalar;
    return count;
}
