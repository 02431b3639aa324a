// The settings file reader: any text gives entries whose names are setting names.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include "common/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const auto values = tavik::Settings::parse_env_file(in);
    for (const auto& [name, value] : values) {
        // Names the reader keeps are the ones a shell would take: never empty.
        if (name.empty()) __builtin_trap();
        (void)tavik::Settings::tag_allowed(value);
    }
    return 0;
}
