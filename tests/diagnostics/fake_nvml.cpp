// A stand-in for the NVIDIA driver's NVML library, loaded by the GPU query through its path.
// The test picks a scenario through fake_nvml_configure.
#include <cstdio>
#include <cstring>

namespace {

// One row describes one simulated GPU: util is a percentage, and total and used are bytes. Free
// memory is not stored; the memory query derives it, so the three figures agree.
struct Device {
    const char* uuid;
    const char* name;
    const char* serial;  // nullptr: not supported
    unsigned util;
    bool util_fails;
    unsigned long long total, used;
    unsigned temp;
};

constexpr unsigned long long GiB = 1ULL << 30;
const Device TWO[] = {
    {"GPU-aaaa", "Tesla T4", "1320219051234", 29, false, 16 * GiB, 4 * GiB, 45},
    {"GPU-bbbb", "GeForce RTX 3060", nullptr, 100, false, 12 * GiB, 0, 61},
};
const Device THREE_SECOND_FAILS[] = {
    {"GPU-1", "A", "s1", 10, false, 8 * GiB, 2 * GiB, 40},
    {"GPU-2", "B", "s2", 0, true, 8 * GiB, 2 * GiB, 40},
    {"GPU-3", "C", "s3", 10, false, 8 * GiB, 2 * GiB, 40},
};

int scenario = 0;  // 0 two GPUs, 1 init fails, 2 three GPUs the second without load, 3 count fails
int init_calls = 0;
int shutdown_calls = 0;

// Picks the table by scenario and reports its length through n. Scenarios 1 and 3 also land on the
// two-GPU table, since they fail in the entry points instead.
const Device* devices(unsigned& n) {
    if (scenario == 2) {
        n = 3;
        return THREE_SECOND_FAILS;
    }
    n = 2;
    return TWO;
}

// A null source returns before buf is touched. A text longer than len - 1 is cut, still
// terminated, and reported as success.
int copy(char* buf, unsigned len, const char* s) {
    if (!s) return 3;  // NVML_ERROR_NOT_SUPPORTED
    std::snprintf(buf, len, "%s", s);
    return 0;
}

// The handle is a plain pointer to a table row, as given out by nvmlDeviceGetHandleByIndex_v2, and
// is not checked here.
const Device& dev(void* d) { return *static_cast<const Device*>(d); }

}  // namespace

extern "C" {

void fake_nvml_configure(int s) {
    scenario = s;
    // Zeroing both counters lets a test compare exact counts, whatever earlier tests in the same
    // process did.
    init_calls = shutdown_calls = 0;
}
int fake_nvml_init_calls() { return init_calls; }
int fake_nvml_shutdown_calls() { return shutdown_calls; }

int nvmlInit_v2() {
    // Failed attempts count too, because the increment comes before the scenario check.
    ++init_calls;
    return scenario == 1 ? 9 : 0;  // NVML_ERROR_DRIVER_NOT_LOADED
}
int nvmlShutdown() {
    ++shutdown_calls;
    return 0;
}
int nvmlDeviceGetCount_v2(unsigned* count) {
    // Returns without writing count, so the caller's variable keeps its old value.
    if (scenario == 3) return 999;
    devices(*count);
    return 0;
}
int nvmlDeviceGetHandleByIndex_v2(unsigned i, void** handle) {
    unsigned n = 0;
    const Device* d = devices(n);
    if (i >= n) return 2;
    *handle = const_cast<Device*>(&d[i]);
    return 0;
}
int nvmlDeviceGetUUID(void* d, char* buf, unsigned len) { return copy(buf, len, dev(d).uuid); }
int nvmlDeviceGetName(void* d, char* buf, unsigned len) { return copy(buf, len, dev(d).name); }
int nvmlDeviceGetSerial(void* d, char* buf, unsigned len) { return copy(buf, len, dev(d).serial); }
int nvmlSystemGetDriverVersion(char* buf, unsigned len) { return copy(buf, len, "535.104.05"); }
int nvmlDeviceGetDisplayActive(void*, int* state) {
    *state = 0;
    return 0;
}
int nvmlDeviceGetDisplayMode(void*, int* state) {
    *state = 1;
    return 0;
}
int nvmlDeviceGetUtilizationRates(void* d, unsigned* rates) {
    if (dev(d).util_fails) return 3;
    rates[0] = dev(d).util;
    rates[1] = 7;
    return 0;
}
int nvmlDeviceGetMemoryInfo(void* d, unsigned long long* mem) {
    // The slots are total, free, used. For the first T4 row that is 16, 12 and 4 GiB.
    mem[0] = dev(d).total;
    mem[1] = dev(d).total - dev(d).used;
    mem[2] = dev(d).used;
    return 0;
}
int nvmlDeviceGetTemperature(void* d, int sensor, unsigned* temp) {
    if (sensor != 0) return 2;
    *temp = dev(d).temp;
    return 0;
}

}  // extern "C"
