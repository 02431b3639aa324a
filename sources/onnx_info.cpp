/*
 * Walks the ONNX protobuf bytes once at the top level to gather metadata pairs and the graph, then
 * walks the graph to find the image input's shape. Nested messages are string_views into the
 * caller's buffer, each scanned by a fresh Reader, so nothing is copied until text goes into the
 * ModelInfo. Unneeded fields are stepped over, and a broken encoding met on the way throws Error.
 */
#include "sources/onnx_info.hpp"

#include <set>

#include "common/errors.hpp"

namespace tavik::onnx {

namespace {

// Field numbers of the ONNX messages read here.
constexpr std::uint32_t kModelGraph = 7, kModelMetadata = 14;
constexpr std::uint32_t kEntryKey = 1, kEntryValue = 2;
constexpr std::uint32_t kGraphInitializer = 5, kGraphInput = 11;
constexpr std::uint32_t kTensorName = 8;
constexpr std::uint32_t kValueInfoName = 1, kValueInfoType = 2;
constexpr std::uint32_t kTypeTensor = 1, kTensorShape = 2, kShapeDim = 1, kDimValue = 1;

[[noreturn]] void malformed() { throw Error("not a well-formed ONNX model"); }

// One field of a message: its number, wire type, and its varint or its bytes.
struct Field {
    std::uint32_t number = 0;
    int wire = 0;
    std::uint64_t varint = 0;
    std::string_view bytes;
};

// Keeps pos_ at or below data_.size(), so the subtractions in the bounds checks cannot wrap.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool next(Field& f) {
        if (pos_ >= data_.size()) return false;
        // The low three bits are the wire type and the rest the field number: 0x3A (58) gives
        // field 7, wire type 2, which is the model's graph.
        const auto key = varint();
        f.number = static_cast<std::uint32_t>(key >> 3);
        f.wire = static_cast<int>(key & 7);
        // Only bytes is reset; varint keeps its old value in a reused Field, so callers must check
        // wire before reading it.
        f.bytes = {};
        switch (f.wire) {
            case 0: f.varint = varint(); break;
            case 1: skip(8); break;
            case 2: {
                const auto len = varint();
                // Comparing with the remaining length avoids pos_ + len, which a huge 64-bit
                // length could overflow.
                if (len > data_.size() - pos_) malformed();
                f.bytes = data_.substr(pos_, len);
                pos_ += len;
                break;
            }
            case 5: skip(4); break;
            default: malformed();  // groups are not used by ONNX
        }
        if (f.number == 0) malformed();
        return true;
    }

private:
    // Seven bits per byte, lowest group first: 0x80 0x05 gives 0 + (5 << 7) = 640. A tenth byte
    // that still has its high bit set is malformed.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) malformed();
            const auto b = static_cast<unsigned char>(data_[pos_++]);
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        malformed();
    }
    void skip(std::size_t n) {
        if (n > data_.size() - pos_) malformed();
        pos_ += n;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// The first length-delimited field `number` of a message (empty when absent).
std::string_view sub(std::string_view message, std::uint32_t number) {
    Reader r(message);
    Field f;
    while (r.next(f))
        if (f.number == number && f.wire == 2) return f.bytes;
    return {};
}

// A missing type, tensor or shape yields an empty view at each step, and so an empty list.
std::vector<std::int64_t> input_dims(std::string_view value_info) {
    std::vector<std::int64_t> dims;
    const auto shape = sub(sub(sub(value_info, kValueInfoType), kTypeTensor), kTensorShape);
    Reader r(shape);
    Field f;
    while (r.next(f)) {
        if (f.number != kShapeDim || f.wire != 2) continue;
        std::int64_t dim = -1;
        Reader d(f.bytes);
        Field g;
        while (d.next(g))
            if (g.number == kDimValue && g.wire == 0) dim = static_cast<std::int64_t>(g.varint);
        // Zero and negative sizes count as symbolic too, keeping the dimension's position in the
        // list.
        dims.push_back(dim > 0 ? dim : -1);
    }
    return dims;
}

}  // namespace

ModelInfo read_model_info(std::string_view bytes) {
    ModelInfo info;
    std::string_view graph;
    Reader r(bytes);
    Field f;
    bool any = false;
    while (r.next(f)) {
        any = true;
        if (f.number == kModelGraph && f.wire == 2) graph = f.bytes;
        if (f.number == kModelMetadata && f.wire == 2)
            info.metadata.emplace_back(std::string(sub(f.bytes, kEntryKey)), std::string(sub(f.bytes, kEntryValue)));
    }
    if (!any || graph.empty()) malformed();

    // Older exports list the initializers among the inputs too; the image input is the first
    // input that is not one.
    std::set<std::string_view> initializers;
    // Inputs are held back until the whole graph is read, since an initializer may follow the
    // input it names.
    std::vector<std::string_view> inputs;
    Reader g(graph);
    while (g.next(f)) {
        if (f.wire != 2) continue;
        if (f.number == kGraphInitializer) initializers.insert(sub(f.bytes, kTensorName));
        if (f.number == kGraphInput) inputs.push_back(f.bytes);
    }
    for (auto input : inputs) {
        if (initializers.count(sub(input, kValueInfoName))) continue;
        info.input_dims = input_dims(input);
        break;
    }
    return info;
}

// With duplicate keys, the first entry in file order wins.
std::optional<std::string> metadata_value(const ModelInfo& info, std::string_view key) {
    for (const auto& [k, v] : info.metadata)
        if (k == key) return v;
    return std::nullopt;
}

}  // namespace tavik::onnx
