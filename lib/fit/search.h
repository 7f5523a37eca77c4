// The inner step of the budget run's layout search, without a branch on
// each candidate: the least is kept by selection, the winner's bytes worked
// out once (inline: it runs for every stretch end and length of every layout).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace reviruv {

struct Cheapest {
    double cost = 0;
    double coded = 0;
    std::size_t j = 0;
};

// The stretch before one that ends a layout at least cost: for each j below
// `count`, cost[j] + price * (coded + holds), where the stretch's coded frame
// takes coded = max(at_center[lengths[j]], at_end[lengths[j]]) bytes. The
// first j of the least on a tie; j = count when every cost is infinite.
inline Cheapest cheapest_before(const double* cost, const float* at_center, const float* at_end,
                                const std::size_t* lengths, std::size_t count, double price,
                                double holds) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_j = count;
    for (std::size_t j = 0; j < count; ++j) {
        const double coded = std::max<double>(at_center[lengths[j]], at_end[lengths[j]]);
        const double v = cost[j] + price * (coded + holds);
        // An infinite cost stays infinite and never wins.
        const bool less = v < best;
        best = less ? v : best;
        best_j = less ? j : best_j;
    }
    Cheapest c;
    c.cost = best;
    c.j = best_j;
    if (best_j < count)
        c.coded = std::max<double>(at_center[lengths[best_j]], at_end[lengths[best_j]]);
    return c;
}

}  // namespace reviruv
