// The layout search's inner step without a branch on each candidate: the
// least is kept by selection, the winner's bytes worked out once.
#include "fit/search.h"

#include <algorithm>
#include <limits>

namespace reviruv {

Cheapest cheapest_before(const double* cost, const float* at_center, const float* at_end,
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
