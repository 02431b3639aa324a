#pragma once
// What OpenCV's ONNX importer does not tell: the model's metadata entries (where exports keep
// their class names) and the shape of its image input. Read straight from the protobuf wire
// format, so no protobuf library is needed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::onnx {

struct ModelInfo {
    std::vector<std::pair<std::string, std::string>> metadata;  // metadata_props, in file order
    std::vector<std::int64_t> input_dims;                       // first non-initializer input; -1 = symbolic
};

// Throws Error when `bytes` is not a well-formed ONNX model.
ModelInfo read_model_info(std::string_view bytes);

// The value of a metadata entry, if present.
std::optional<std::string> metadata_value(const ModelInfo& info, std::string_view key);

}  // namespace tavik::onnx
