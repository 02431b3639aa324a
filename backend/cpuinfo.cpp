/*
 * Gathers the processor facts into one record from uname, sysconf and /proc/cpuinfo; a text whose
 * source cannot be read is left empty instead of raising an error.
 */
#include "backend/cpuinfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace tavik {

namespace {

std::string cpuinfo_field(const std::string& name) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The kernel pads labels with tabs before the colon, so both sides are stripped; the first
        // match wins, which on a multi-processor host is the first processor's entry.
        if (text::strip(line.substr(0, colon)) == name) return text::strip(line.substr(colon + 1));
    }
    return {};
}

}  // namespace

Record describe_cpu() {
    struct utsname u {};
    const bool have_uname = ::uname(&u) == 0;
    Record r = Record::object();
    r["arch_string_raw"] = have_uname ? std::string(u.machine) : std::string();
    r["bits"] = static_cast<int>(sizeof(void*) * 8);
    r["count"] = static_cast<long>(::sysconf(_SC_NPROCESSORS_ONLN));
    r["vendor_id_raw"] = cpuinfo_field("vendor_id");
    r["brand_raw"] = cpuinfo_field("model name");
    return r;
}

std::string host_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.nodename;
}

}  // namespace tavik
