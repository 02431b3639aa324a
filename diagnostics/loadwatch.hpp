#pragma once
// diagnostics/: the host's resources (here, from hostsource and the NVIDIA query gpuquery)
// and the timing of calls (profiler). Below it: common/.
//
// LoadWatch: the host resource monitor of the master process. `get` samples CPU, GPUs,
// memory, the root disk and the network into a ResourceSnapshot of display texts (published
// on the push channel as JSON text); `get_system_resources` gives the short ResourceSummary
// posted to the backend.
//
// ResourceSnapshot (Record, keys in this order):
//   "cpu"     {"load": "37%", "temp": "45.0 °C"}
//   "gpu"     [{"uuid", "name", "load", "driver", "serial", "display_active", "display_mode",
//               "memory_usage", "total_memory", "used_memory", "free_memory", "temp"}, ...]
//   "memory"  {"total_memory", "used_memory", "available_memory", "memory_usage"}
//   "disk"    {"total_disk_space", "used_disk_space", "free_disk_space", "disk_usage"}
//   "network" {"sent", "received", "up", "down",
//              "info": {interface: ["address, netmask, broadcast, family", ...]}}
// ResourceSummary (Record, keys in this order):
//   "memory"      double: available memory in percent, rounded to 2 places
//   "gpu_memory"  double: mean free GPU memory in percent; the integer 0 without a GPU
//   "time"        text: now in UTC, "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00"
// text::py_str of each summary value gives its form-field text ("62.5", "100.0", "0").
#include <memory>
#include <string>

#include "common/text.hpp"
#include "diagnostics/gpuquery.hpp"
#include "diagnostics/hostsource.hpp"

namespace tavik {

class LoadWatch {
public:
    struct Sources {
        std::unique_ptr<HostSource> host;
        std::unique_ptr<GpuQuery> gpu;
        std::unique_ptr<WindowClock> clock;
    };

    // On the real host: /proc and /sys, NVML when present, the steady clock.
    LoadWatch();
    explicit LoadWatch(Sources sources);
    LoadWatch(const LoadWatch&) = delete;
    LoadWatch& operator=(const LoadWatch&) = delete;

    // The process's one LoadWatch, made on first use.
    static LoadWatch& get_instance();

    // The snapshot; takes at least one second (the network window). Any sampler's error
    // travels to the caller and no part of the snapshot is returned.
    Record get();
    // The snapshot as one line of ASCII JSON text (`get` with as_json true).
    std::string get_json();

    // The summary; does not wait. A failure of the memory reading travels; one of the GPU
    // part gives gpu_memory 0.
    Record get_system_resources();

private:
    Record get_cpu_temperature_();
    Record cpu_monitor_();
    Record gpu_monitor_();
    Record memory_monitor_();
    Record disk_monitor_();
    Record network_monitor_();

    Sources sources_;
};

}  // namespace tavik
