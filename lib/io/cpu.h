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
// A function whose loop runs for most of a conversion or a coding starts a
// 64-byte line: how its branches and its loop fall on the processor's lines
// then no longer changes with the size of the code linked in before it (the
// frame encoder took 1 % longer in some places than in others, on the same
// bytes). REVIRUV_HOT_LOOPS also starts each of the function's loops on a
// line of its own (with GCC; the padding before an inner loop is run each
// time the loop is entered): the frame decoder's loop over the codes took 1
// to 2 % longer where it began 16 or 48 bytes into a line.
#define REVIRUV_HOT __attribute__((aligned(64)))
#if defined(__GNUC__) && !defined(__clang__)
#define REVIRUV_HOT_LOOPS __attribute__((aligned(64), optimize("align-loops=64")))
#else
#define REVIRUV_HOT_LOOPS REVIRUV_HOT
#endif
#else
#define REVIRUV_X86 0
#define REVIRUV_HOT
#define REVIRUV_HOT_LOOPS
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
