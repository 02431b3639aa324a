#pragma once
// The NVIDIA GPU query: one description per GPU. The real query loads the driver's NVML
// library at run time, so the agent neither links it nor needs it on hosts without a GPU.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace tavik {

// One GPU as the query reports it. A figure the driver could not give is NaN; a text it
// could not give is "[N/A]".
struct GpuInfo {
    std::string uuid;
    std::string name;
    double load = 0;  // fraction 0..1
    std::string driver;
    std::string serial;
    std::string display_active;
    std::string display_mode;
    double memory_util = 0;  // used memory / total memory, fraction 0..1
    double memory_total = 0;  // megabytes (2^20 bytes)
    double memory_used = 0;
    double memory_free = 0;
    Record temperature = 0;  // degrees Celsius: an integer from the driver, NaN when unknown
};

class GpuQuery {
public:
    virtual ~GpuQuery() = default;
    // Every NVIDIA GPU of the host, in the driver's order; empty when none can be queried.
    virtual std::vector<GpuInfo> query() = 0;
};

// A failed dlopen costs about 2 ms (the loader maps and searches its cache), which would be
// most of a snapshot's cost on every host without a GPU; so after a failure the library is
// looked for again only once `retry_after` has passed. The GPUs themselves are queried afresh
// on every call.
class NvmlGpuQuery : public GpuQuery {
public:
    // `library` is what dlopen(3) is asked for; tests point it at a stand-in.
    explicit NvmlGpuQuery(std::string library = "libnvidia-ml.so.1",
                          std::chrono::steady_clock::duration retry_after = std::chrono::minutes(1));
    ~NvmlGpuQuery() override;
    NvmlGpuQuery(const NvmlGpuQuery&) = delete;
    NvmlGpuQuery& operator=(const NvmlGpuQuery&) = delete;

    std::vector<GpuInfo> query() override;

private:
    struct Api;
    bool load();  // opens and initialises the library once; false while it is unavailable

    std::string library_;
    std::chrono::steady_clock::duration retry_after_;
    std::optional<std::chrono::steady_clock::time_point> failed_at_;
    void* handle_ = nullptr;
    std::unique_ptr<Api> api_;
};

}  // namespace tavik
