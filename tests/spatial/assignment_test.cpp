#include "spatial/assignment.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace tavik {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Least total over every way of pairing the smaller side, by enumeration.
double brute_force_min(const std::vector<double>& cost, std::size_t rows, std::size_t cols) {
    const bool by_row = rows <= cols;
    const std::size_t n = by_row ? rows : cols;
    const std::size_t m = by_row ? cols : rows;
    std::vector<char> taken(m, 0);
    double best = std::numeric_limits<double>::infinity();
    auto at = [&](std::size_t i, std::size_t j) { return by_row ? cost[i * cols + j] : cost[j * cols + i]; };
    auto go = [&](auto& self, std::size_t i, double total) -> void {
        if (i == n) {
            best = std::min(best, total);
            return;
        }
        for (std::size_t j = 0; j < m; ++j) {
            if (taken[j]) continue;
            taken[j] = 1;
            self(self, i + 1, total + at(i, j));
            taken[j] = 0;
        }
    };
    go(go, 0, 0.0);
    return n == 0 ? 0.0 : best;
}

void expect_valid(const Pairs& pairs, std::size_t rows, std::size_t cols) {
    ASSERT_EQ(pairs.size(), std::min(rows, cols));
    std::vector<char> row_seen(rows, 0), col_seen(cols, 0);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        auto [r, c] = pairs[k];
        ASSERT_LT(r, rows);
        ASSERT_LT(c, cols);
        EXPECT_FALSE(row_seen[r]++) << "row twice";
        EXPECT_FALSE(col_seen[c]++) << "column twice";
        if (k > 0) {
            EXPECT_LT(pairs[k - 1].first, r) << "pairs not in row order";
        }
    }
}

TEST(LinearAssignment, MatchesBruteForceOnRandomRectangularMatrices) {
    std::mt19937 rng(12345);
    LinearAssignment solver;  // one solver, so leftover workspace is exercised too
    Pairs pairs;
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t rows = rng() % 8, cols = rng() % 8;
        std::vector<double> cost(rows * cols);
        // Small integers give many exact ties; reals give distinct optima.
        const bool ties = trial % 2 == 0;
        for (double& c : cost)
            c = ties ? static_cast<double>(rng() % 5) : std::uniform_real_distribution<double>(0, 1000)(rng);
        solver.solve(cost, rows, cols, pairs);
        expect_valid(pairs, rows, cols);
        double total = 0;
        for (auto [r, c] : pairs) total += cost[r * cols + c];
        ASSERT_NEAR(total, brute_force_min(cost, rows, cols), 1e-9) << rows << "x" << cols << " trial " << trial;
    }
}

TEST(LinearAssignment, OptimalWhereGreedyIsNot) {
    // Tracks at x = 0 and 4, detections at x = 3 and 7. Greedy takes the closest pair first
    // (track 1 - detection 0, 1 px) and is left with 7 px: total 8. The optimum is 3 + 3.
    const std::vector<double> cost = {3, 7, 1, 3};
    LinearAssignment solver;
    Pairs pairs;
    solver.solve(cost, 2, 2, pairs);
    EXPECT_EQ(pairs, (Pairs{{0, 0}, {1, 1}}));
}

TEST(LinearAssignment, EmptySidesGiveNoPairs) {
    LinearAssignment solver;
    Pairs pairs{{9, 9}};
    solver.solve({}, 0, 3, pairs);
    EXPECT_TRUE(pairs.empty());
    solver.solve({}, 3, 0, pairs);
    EXPECT_TRUE(pairs.empty());
}

TEST(LinearAssignment, MoreRowsThanColumnsLeavesTheCostlyRowsOut) {
    // Three rows, one column: only the cheapest row gets it.
    const std::vector<double> cost = {5, 1, 9};
    LinearAssignment solver;
    Pairs pairs;
    solver.solve(cost, 3, 1, pairs);
    EXPECT_EQ(pairs, (Pairs{{1, 0}}));
}

}  // namespace
}  // namespace tavik
