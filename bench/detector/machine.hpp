#pragma once
// What the benchmarks note about the machine beside their figures.
#include <fstream>

namespace tavik::bench {

// The one-minute load average of the machine.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

}  // namespace tavik::bench
