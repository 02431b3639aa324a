#pragma once
// A short description of the host's processor, sent with the instance registration.
#include "common/text.hpp"

namespace tavik {

// Keys in this order: "arch_string_raw" (the machine field of uname), "bits" (word size),
// "count" (online CPUs), "vendor_id_raw" and "brand_raw" (from /proc/cpuinfo, empty texts
// where the kernel does not give them).
Record describe_cpu();

// The host's network node name (uname), empty when it has none.
std::string host_name();

}  // namespace tavik
