/*
 * Reads the figures of the machine's NVIDIA GPUs through the NVML library, opened at run time.
 * Each query first makes sure the library is loaded and initialised; once that succeeds, the
 * handle and its function table are kept until the destructor. A failed load gives an empty list
 * and is not tried again until the retry delay has passed. After loading, a reading that fails
 * only marks its own fields as unavailable, and the GPU stays in the list.
 */
#include "diagnostics/gpuquery.hpp"

#include <cmath>
#include <limits>

#include <dlfcn.h>

namespace tavik {
namespace {

// The few pieces of the NVML C interface we call (its stable, versioned entry points).
using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;
constexpr nvmlReturn_t NVML_SUCCESS = 0;
constexpr int NVML_TEMPERATURE_GPU = 0;
constexpr unsigned TEXT_BUFFER = 96;  // covers every NVML text length in use (UUID, name: 96)

// NVML writes straight into this struct and the next, so their field order and types must match
// its C declarations.
struct nvmlUtilization_t {
    unsigned int gpu;     // percent
    unsigned int memory;  // percent of time the memory was read or written
};

struct nvmlMemory_t {
    unsigned long long total;  // bytes
    unsigned long long free;
    unsigned long long used;
};

// Stands for a number that could not be read. It compares unequal even to itself, so readers must
// test it with std::isnan.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* NOT_AVAILABLE = "[N/A]";

}  // namespace

// The functions are reached through these pointers alone, so the program does not link against
// NVML and can start without it. The signatures must match the C interface, because dlsym checks
// nothing but the name.
struct NvmlGpuQuery::Api {
    nvmlReturn_t (*init)();
    nvmlReturn_t (*shutdown)();
    nvmlReturn_t (*device_count)(unsigned int*);
    nvmlReturn_t (*device_by_index)(unsigned int, nvmlDevice_t*);
    nvmlReturn_t (*uuid)(nvmlDevice_t, char*, unsigned int);
    nvmlReturn_t (*name)(nvmlDevice_t, char*, unsigned int);
    nvmlReturn_t (*driver)(char*, unsigned int);
    nvmlReturn_t (*serial)(nvmlDevice_t, char*, unsigned int);
    nvmlReturn_t (*display_active)(nvmlDevice_t, int*);
    nvmlReturn_t (*display_mode)(nvmlDevice_t, int*);
    nvmlReturn_t (*utilization)(nvmlDevice_t, nvmlUtilization_t*);
    nvmlReturn_t (*memory)(nvmlDevice_t, nvmlMemory_t*);
    nvmlReturn_t (*temperature)(nvmlDevice_t, int, unsigned int*);
};

namespace {

// Fn is deduced from the table's field, so the cast takes the signature declared there.
template <class Fn>
bool bind(void* handle, const char* symbol, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, symbol));
    return fn != nullptr;
}

// Runs one NVML text call on a local buffer. The last byte is forced to zero, so the conversion to
// a string ends inside the buffer whatever the call wrote.
template <class Call>
std::string text_of(Call call) {
    char buf[TEXT_BUFFER] = {};
    if (call(buf, TEXT_BUFFER) != NVML_SUCCESS) return NOT_AVAILABLE;
    buf[TEXT_BUFFER - 1] = '\0';
    return buf;
}

template <class Call>
std::string enable_state(Call call) {
    int state = 0;
    if (call(&state) != NVML_SUCCESS) return NOT_AVAILABLE;
    return state ? "Enabled" : "Disabled";
}

}  // namespace

NvmlGpuQuery::NvmlGpuQuery(std::string library, std::chrono::steady_clock::duration retry_after)
    : library_(std::move(library)), retry_after_(retry_after) {}

NvmlGpuQuery::~NvmlGpuQuery() {
    // handle_ is set only after a successful init, so shutdown is paired with it. It has to run
    // before dlclose, which may unmap the code the table points to.
    if (!handle_) return;
    api_->shutdown();
    ::dlclose(handle_);
}

bool NvmlGpuQuery::load() {
    if (handle_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (failed_at_ && now - *failed_at_ < retry_after_) return false;
    // Noted before the attempt, so each failing return below starts the retry delay; success
    // clears it at the end.
    failed_at_ = now;
    // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the open rather
    // than a later call.
    void* handle = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    auto api = std::make_unique<Api>();
    // The chain stops at the first missing symbol, and one missing symbol rejects the whole
    // library, so query can call every pointer without testing it.
    bool bound = bind(handle, "nvmlInit_v2", api->init) && bind(handle, "nvmlShutdown", api->shutdown) &&
                 bind(handle, "nvmlDeviceGetCount_v2", api->device_count) &&
                 bind(handle, "nvmlDeviceGetHandleByIndex_v2", api->device_by_index) &&
                 bind(handle, "nvmlDeviceGetUUID", api->uuid) && bind(handle, "nvmlDeviceGetName", api->name) &&
                 bind(handle, "nvmlSystemGetDriverVersion", api->driver) &&
                 bind(handle, "nvmlDeviceGetSerial", api->serial) &&
                 bind(handle, "nvmlDeviceGetDisplayActive", api->display_active) &&
                 bind(handle, "nvmlDeviceGetDisplayMode", api->display_mode) &&
                 bind(handle, "nvmlDeviceGetUtilizationRates", api->utilization) &&
                 bind(handle, "nvmlDeviceGetMemoryInfo", api->memory) &&
                 bind(handle, "nvmlDeviceGetTemperature", api->temperature);
    if (!bound || api->init() != NVML_SUCCESS) {
        ::dlclose(handle);
        return false;
    }
    // The members are set only once everything has worked, so a non-null handle_ means a complete
    // table and an initialised library.
    handle_ = handle;
    api_ = std::move(api);
    failed_at_.reset();
    return true;
}

std::vector<GpuInfo> NvmlGpuQuery::query() {
    std::vector<GpuInfo> gpus;
    if (!load()) return gpus;
    unsigned int count = 0;
    // An empty list can thus mean no library, a failed count or no GPUs.
    if (api_->device_count(&count) != NVML_SUCCESS) return gpus;
    const std::string driver = text_of([&](char* b, unsigned n) { return api_->driver(b, n); });

    for (unsigned int i = 0; i < count; ++i) {
        GpuInfo g;
        g.driver = driver;
        nvmlDevice_t dev = nullptr;
        if (api_->device_by_index(i, &dev) != NVML_SUCCESS) {
            // Still listed, so the GPUs keep their places; every figure is unknown.
            g.uuid = g.name = g.serial = g.display_active = g.display_mode = NOT_AVAILABLE;
            g.load = g.memory_util = g.memory_total = g.memory_used = g.memory_free = NaN;
            g.temperature = NaN;
            gpus.push_back(std::move(g));
            continue;
        }
        g.uuid = text_of([&](char* b, unsigned n) { return api_->uuid(dev, b, n); });
        g.name = text_of([&](char* b, unsigned n) { return api_->name(dev, b, n); });
        g.serial = text_of([&](char* b, unsigned n) { return api_->serial(dev, b, n); });
        g.display_active = enable_state([&](int* s) { return api_->display_active(dev, s); });
        g.display_mode = enable_state([&](int* s) { return api_->display_mode(dev, s); });

        nvmlUtilization_t util{};
        // NVML reports whole percents and load is a fraction: 37 becomes 0.37.
        g.load = api_->utilization(dev, &util) == NVML_SUCCESS ? util.gpu / 100.0 : NaN;

        nvmlMemory_t mem{};
        if (api_->memory(dev, &mem) == NVML_SUCCESS) {
            constexpr double MB = 1024.0 * 1024.0;
            g.memory_total = static_cast<double>(mem.total) / MB;
            g.memory_used = static_cast<double>(mem.used) / MB;
            g.memory_free = static_cast<double>(mem.free) / MB;
            // The share of memory in use, not the utilization struct's memory figure, which
            // measures access time. With 2 GiB used of 8 GiB, memory_used is 2048, memory_total
            // 8192 and this 0.25; a total of zero gives NaN instead of a division by zero.
            g.memory_util = mem.total ? static_cast<double>(mem.used) / static_cast<double>(mem.total) : NaN;
        } else {
            g.memory_util = g.memory_total = g.memory_used = g.memory_free = NaN;
        }

        unsigned int celsius = 0;
        if (api_->temperature(dev, NVML_TEMPERATURE_GPU, &celsius) == NVML_SUCCESS)
            g.temperature = celsius;
        else
            g.temperature = NaN;
        gpus.push_back(std::move(g));
    }
    return gpus;
}

}  // namespace tavik
