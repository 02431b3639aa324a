#include "tests/sources/support.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/source_dir.hpp"

namespace tavik::testing {

std::filesystem::path tiny_model(const std::string& name) { return std::filesystem::path(TAVIK_TINY_MODELS) / name; }

std::filesystem::path asset(const std::string& relative) {
    const auto path = source_dir() / "assets" / relative;
    if (!std::filesystem::exists(path))
        ADD_FAILURE() << path << " is missing: run tools/fetch-assets.sh";
    return path;
}

void expect_boxes(const std::vector<Box>& actual, std::vector<Expected> expected, bool ordered) {
    ASSERT_EQ(actual.size(), expected.size());
    std::vector<Box> got = actual;
    if (!ordered) {
        auto key = [](float x1, float y1, int cls) { return std::tuple(cls, x1, y1); };
        std::sort(got.begin(), got.end(),
                  [&](const Box& a, const Box& b) { return key(a.xyxy[0], a.xyxy[1], a.cls) < key(b.xyxy[0], b.xyxy[1], b.cls); });
        std::sort(expected.begin(), expected.end(),
                  [&](const Expected& a, const Expected& b) { return key(a.x1, a.y1, a.cls) < key(b.x1, b.y1, b.cls); });
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        const auto& g = got[i];
        const auto& e = expected[i];
        EXPECT_NEAR(g.xyxy[0], e.x1, 1e-3);
        EXPECT_NEAR(g.xyxy[1], e.y1, 1e-3);
        EXPECT_NEAR(g.xyxy[2], e.x2, 1e-3);
        EXPECT_NEAR(g.xyxy[3], e.y2, 1e-3);
        EXPECT_NEAR(g.conf, e.conf, 1e-4);
        EXPECT_EQ(g.cls, e.cls);
    }
}

}  // namespace tavik::testing
