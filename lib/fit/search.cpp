// The layout search's inner step without a branch on each candidate: the
// least is kept by selection (four at a time with AVX2), the winner's bytes
// worked out once. Both ways give the same numbers: each candidate's cost is
// the same sum and product in doubles, and a tie goes to the first.
#include "fit/search.h"

#include <algorithm>
#include <limits>

#include "io/cpu.h"

namespace reviruv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double coded_of(const float* at_center, const float* at_end, std::size_t length) {
    return std::max<double>(at_center[length], at_end[length]);
}

std::size_t cheapest_plain(const double* cost, const float* at_center, const float* at_end,
                           const std::size_t* lengths, std::size_t count, double price,
                           double holds, double* least) {
    double best = kInf;
    std::size_t best_j = count;
    for (std::size_t j = 0; j < count; ++j) {
        const double v = cost[j] + price * (coded_of(at_center, at_end, lengths[j]) + holds);
        // An infinite cost stays infinite and never wins.
        const bool less = v < best;
        best = less ? v : best;
        best_j = less ? j : best_j;
    }
    *least = best;
    return best_j;
}

#if REVIRUV_X86
REVIRUV_AVX2 std::size_t cheapest_avx2(const double* cost, const float* at_center,
                                       const float* at_end, const std::size_t* lengths,
                                       std::size_t count, double price, double holds,
                                       double* least) {
    const __m256d p = _mm256_set1_pd(price);
    const __m256d h = _mm256_set1_pd(holds);
    __m256d best = _mm256_set1_pd(kInf);
    __m256d best_j = _mm256_set1_pd(static_cast<double>(count));
    __m256d j4 = _mm256_setr_pd(0, 1, 2, 3);
    const __m256d four = _mm256_set1_pd(4);
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m128 c = _mm_setr_ps(at_center[lengths[j]], at_center[lengths[j + 1]],
                                     at_center[lengths[j + 2]], at_center[lengths[j + 3]]);
        const __m128 e = _mm_setr_ps(at_end[lengths[j]], at_end[lengths[j + 1]],
                                     at_end[lengths[j + 2]], at_end[lengths[j + 3]]);
        // The rates are positive and finite: max takes either of two equal ones alike.
        const __m256d coded = _mm256_max_pd(_mm256_cvtps_pd(c), _mm256_cvtps_pd(e));
        const __m256d v =
            _mm256_add_pd(_mm256_loadu_pd(cost + j), _mm256_mul_pd(p, _mm256_add_pd(coded, h)));
        const __m256d less = _mm256_cmp_pd(v, best, _CMP_LT_OQ);
        best = _mm256_blendv_pd(best, v, less);
        best_j = _mm256_blendv_pd(best_j, j4, less);
        j4 = _mm256_add_pd(j4, four);
    }
    // Each lane holds the first of its least: the least of the lanes, the first on a tie.
    alignas(32) double lane[4];
    alignas(32) double lane_j[4];
    _mm256_store_pd(lane, best);
    _mm256_store_pd(lane_j, best_j);
    double v = kInf;
    std::size_t at = count;
    for (int k = 0; k < 4; ++k) {
        const auto lj = static_cast<std::size_t>(lane_j[k]);
        if (lane[k] < v || (lane[k] == v && lj < at && v < kInf)) {
            v = lane[k];
            at = lj;
        }
    }
    for (; j < count; ++j) {
        const double w = cost[j] + price * (coded_of(at_center, at_end, lengths[j]) + holds);
        if (w < v) {
            v = w;
            at = j;
        }
    }
    *least = v;
    return at;
}
#endif

}  // namespace

Cheapest cheapest_before(const double* cost, const float* at_center, const float* at_end,
                         const std::size_t* lengths, std::size_t count, double price,
                         double holds) {
    Cheapest c;
#if REVIRUV_X86
    c.j = cpu_has_avx2()
              ? cheapest_avx2(cost, at_center, at_end, lengths, count, price, holds, &c.cost)
              : cheapest_plain(cost, at_center, at_end, lengths, count, price, holds, &c.cost);
#else
    c.j = cheapest_plain(cost, at_center, at_end, lengths, count, price, holds, &c.cost);
#endif
    if (c.j < count) c.coded = coded_of(at_center, at_end, lengths[c.j]);
    return c;
}

}  // namespace reviruv
