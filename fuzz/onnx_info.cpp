// The ONNX metadata reader: any bytes give the model's facts or the Error it documents.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "common/errors.hpp"
#include "sources/onnx_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto info = tavik::onnx::read_model_info(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)tavik::onnx::metadata_value(info, "names");
    } catch (const tavik::Error&) {
    }
    return 0;
}
