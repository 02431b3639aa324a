#pragma once
// How long a test waits for what it expects to happen. A wait ends as soon as its condition
// holds, so this limit only keeps a broken test from hanging: it is generous, since other builds
// and tests on the same cores can hold any process up for seconds.
#include <chrono>

namespace tavik::testing {

inline constexpr std::chrono::seconds kPatience{60};

}  // namespace tavik::testing
