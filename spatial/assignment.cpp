#include "spatial/assignment.hpp"

#include <algorithm>
#include <limits>

namespace tavik {

void LinearAssignment::solve(std::span<const double> cost, std::size_t rows, std::size_t cols,
                             std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    pairs.clear();
    if (rows == 0 || cols == 0) return;

    // The method needs n <= m; solve the transpose when there are more rows than columns.
    const bool transposed = rows > cols;
    const std::size_t n = transposed ? cols : rows;
    const std::size_t m = transposed ? rows : cols;
    a_.resize(n * m);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j)
            a_[i * m + j] = transposed ? cost[j * cols + i] : cost[i * cols + j];

    // 1-based potentials; column 0 is the virtual start of each augmenting path.
    constexpr double inf = std::numeric_limits<double>::infinity();
    u_.assign(n + 1, 0.0);
    v_.assign(m + 1, 0.0);
    p_.assign(m + 1, 0);
    way_.assign(m + 1, 0);
    minv_.resize(m + 1);
    used_.resize(m + 1);

    for (std::size_t i = 1; i <= n; ++i) {
        p_[0] = i;
        std::size_t j0 = 0;
        std::fill(minv_.begin(), minv_.end(), inf);
        std::fill(used_.begin(), used_.end(), 0);
        do {
            used_[j0] = 1;
            const std::size_t i0 = p_[j0];
            const double* row = &a_[(i0 - 1) * m];
            const double ui0 = u_[i0];
            double delta = inf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= m; ++j) {
                if (used_[j]) continue;
                const double cur = row[j - 1] - ui0 - v_[j];
                if (cur < minv_[j]) {
                    minv_[j] = cur;
                    way_[j] = j0;
                }
                if (minv_[j] < delta) {
                    delta = minv_[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= m; ++j) {
                if (used_[j]) {
                    u_[p_[j]] += delta;
                    v_[j] -= delta;
                } else {
                    minv_[j] -= delta;
                }
            }
            j0 = j1;
        } while (p_[j0] != 0);
        do {  // flip the path
            const std::size_t j1 = way_[j0];
            p_[j0] = p_[j1];
            j0 = j1;
        } while (j0 != 0);
    }

    if (transposed) {
        // p_[j] is the (1-based) original column of original row j - 1.
        for (std::size_t j = 1; j <= m; ++j)
            if (p_[j] != 0) pairs.emplace_back(j - 1, p_[j] - 1);
    } else {
        // Every row is assigned; list them by row (way_ is free now and has room for n).
        for (std::size_t j = 1; j <= m; ++j)
            if (p_[j] != 0) way_[p_[j] - 1] = j - 1;
        for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(i, way_[i]);
    }
}

}  // namespace tavik
