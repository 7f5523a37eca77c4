// The x86 vector units: which ones this build can use, and which ones the
// processor it runs on has. Every vector kernel asks here.
#pragma once

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#include <immintrin.h>
// SSE2 is part of every x86-64 processor, so the SSE2 kernels need no check.
#define REVIRUV_X86 1
// The attribute of a function that uses AVX2 (and POPCNT, which every AVX2
// processor has); call one only when cpu_has_avx2().
#define REVIRUV_AVX2 __attribute__((target("avx2,popcnt")))
#else
#define REVIRUV_X86 0
#endif

namespace reviruv {

#if REVIRUV_X86
// True when the processor (and the system, which must save the registers) runs
// AVX2 code. Asked of the processor once; the answer never changes.
inline bool cpu_has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    }();
    return avx2;
}
#endif

}  // namespace reviruv
