#pragma once
#include <nlohmann/json.hpp>

namespace tavik::testbackend {
// Seed records keep their key order, as the real backend's replies do.
using Json = nlohmann::ordered_json;
}  // namespace tavik::testbackend
