// The dashboard's feed: frames as the UI broker would send them (NUL-separated here), each
// through the model the screen draws from, then the panels and the log cut at a fuzzed width.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "cli/dashmodel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    // The first byte picks the terminal's width: 0 to 255 columns, a narrow screen included.
    const int width = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    tavik::dash::DashModel model;
    model.log().set_width(80);
    while (true) {
        const auto end = input.find('\0');
        (void)model.on_frame(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    for (const auto* panel : {&model.worker_info(), &model.camera_workers_info()}) {
        tavik::dash::StyledText text(*panel, width);
        for (std::size_t i = 0; i < text.size(); ++i) (void)tavik::dash::plain(text.line(i));
    }
    model.log().set_width(width);
    for (std::size_t i = 0; i < model.log().size(); ++i) (void)tavik::dash::plain(model.log().line(i));
    return 0;
}
