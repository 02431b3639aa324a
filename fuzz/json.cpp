// The JSON reader every outside record goes through, with its nesting cap: any text either
// parses or throws one of the two errors it documents, and what parses writes out again.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <nlohmann/json.hpp>
#include "common/record.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const tavik::Record value = tavik::record::parse_json(input);
        // Copying, comparing and writing recurse once per level: the cap must keep them safe.
        const tavik::Record copy = value;
        (void)tavik::record::equals(copy, value);
        (void)tavik::record::truthy(value);
        (void)tavik::text::json_text(copy);
        (void)tavik::text::py_str(copy);
    } catch (const nlohmann::json::exception&) {
    } catch (const tavik::record::NestingError&) {
    }
    return 0;
}
