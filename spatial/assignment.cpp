#include "spatial/assignment.hpp"

#include <algorithm>
#include <limits>

namespace tavik {

// Shortest augmenting paths (Jonker-Volgenant style, as in Crouse's rectangular formulation):
// each row in turn is joined by a Dijkstra search over reduced costs, the duals of the rows and
// columns scanned on the way are updated, and the path is flipped. On ties the search prefers
// a free column, which ends most searches of near-diagonal matrices after one scan.
void LinearAssignment::solve(std::span<const double> cost, std::size_t rows, std::size_t cols,
                             std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    pairs.clear();
    if (rows == 0 || cols == 0) return;

    // The search needs n <= m; solve the transpose when there are more rows than columns.
    const bool transposed = rows > cols;
    const std::size_t n = transposed ? cols : rows;
    const std::size_t m = transposed ? rows : cols;
    const double* a = cost.data();
    if (transposed) {
        a_.resize(n * m);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < m; ++j) a_[i * m + j] = cost[j * cols + i];
        a = a_.data();
    }

    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    u_.assign(n, 0.0);
    v_.assign(m, 0.0);
    dist_.resize(m);
    path_.resize(m);
    col4row_.assign(n, none);
    row4col_.assign(m, none);
    remaining_.resize(m);
    scanned_rows_.clear();
    scanned_cols_.clear();

    for (std::size_t cur = 0; cur < n; ++cur) {
        std::fill(dist_.begin(), dist_.end(), inf);
        for (std::size_t k = 0; k < m; ++k) remaining_[k] = m - 1 - k;
        std::size_t left = m;
        scanned_rows_.clear();
        scanned_cols_.clear();

        double min_val = 0.0;
        std::size_t i = cur;
        std::size_t sink = none;
        while (sink == none) {
            scanned_rows_.push_back(i);
            const double* row = a + i * m;
            const double base = min_val - u_[i];
            std::size_t index = none;
            double lowest = inf;
            for (std::size_t k = 0; k < left; ++k) {
                const std::size_t j = remaining_[k];
                const double r = base + row[j] - v_[j];
                if (r < dist_[j]) {
                    path_[j] = i;
                    dist_[j] = r;
                }
                if (dist_[j] < lowest || (dist_[j] == lowest && row4col_[j] == none)) {
                    lowest = dist_[j];
                    index = k;
                }
            }
            min_val = lowest;
            const std::size_t j = remaining_[index];
            if (row4col_[j] == none)
                sink = j;
            else
                i = row4col_[j];
            scanned_cols_.push_back(j);
            remaining_[index] = remaining_[--left];
        }

        u_[cur] += min_val;
        for (std::size_t r : scanned_rows_)
            if (r != cur) u_[r] += min_val - dist_[col4row_[r]];
        for (std::size_t c : scanned_cols_) v_[c] -= min_val - dist_[c];

        for (std::size_t j = sink;;) {  // flip the path
            const std::size_t r = path_[j];
            row4col_[j] = r;
            std::swap(col4row_[r], j);
            if (r == cur) break;
        }
    }

    if (transposed) {
        // Row i of the transpose is original column i; list by original row.
        for (std::size_t j = 0; j < m; ++j)
            if (row4col_[j] != none) pairs.emplace_back(j, row4col_[j]);
    } else {
        for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(i, col4row_[i]);
    }
}

}  // namespace tavik
