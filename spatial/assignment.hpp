#pragma once
// Exact rectangular linear assignment: pairs rows with columns, as many pairs as the smaller
// side, each row and column at most once, with the least total cost. Shortest augmenting paths
// with dual potentials: O(n²m) worst case, about O(nm) on the near-diagonal matrices of
// frame-to-frame tracking. Costs must be finite.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tavik {

class LinearAssignment {
public:
    // `cost` is rows × cols, row-major. Appends the (row, column) pairs, in ascending row order,
    // to `pairs` (cleared first). Workspace is kept between calls.
    void solve(std::span<const double> cost, std::size_t rows, std::size_t cols,
               std::vector<std::pair<std::size_t, std::size_t>>& pairs);

private:
    std::vector<double> a_, u_, v_, dist_;
    std::vector<std::size_t> path_, col4row_, row4col_, remaining_, scanned_rows_, scanned_cols_;
};

}  // namespace tavik
