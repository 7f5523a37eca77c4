// The inner step of the budget run's layout search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace reviruv {

// The stretch before one that ends a layout at least cost: for each j below
// `count`, cost[j] + price * (coded + holds), where the stretch's coded frame
// takes coded = max(at_center[lengths[j]], at_end[lengths[j]]) bytes. The
// first j of the least on a tie; j = count when every cost is infinite.
struct Cheapest {
    double cost = 0;
    double coded = 0;
    std::size_t j = 0;
};
Cheapest cheapest_before(const double* cost, const float* at_center, const float* at_end,
                         const std::size_t* lengths, std::size_t count, double price, double holds);

}  // namespace reviruv
