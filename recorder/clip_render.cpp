/*
 * Builds the ffmpeg command for a clip, runs it under a time limit and sorts its ending into
 * success or a RenderFailure. The failure's text and two flags are drawn from the exit status, the
 * signal and the output that was kept, so a caller can tell a stop request or a full disk from a
 * broken render.
 */
#include "recorder/clip_render.hpp"

#include <cerrno>
#include <cstring>

#include <csignal>

#include "common/subprocess.hpp"
#include "runtime/childproc.hpp"

namespace tavik {
namespace {

// The last few non-empty lines of a program's output, joined by " | ".
std::string last_lines(const std::string& out, int count) {
    std::vector<std::string> lines;
    std::size_t end = out.size();
    // Walks backwards from the end, so just the tail is split. A "\r" ends a line too, since
    // ffmpeg redraws its progress with it. With "a\r\nb\n" the empty pieces fail begin < end and
    // the result is "a | b".
    while (end > 0 && static_cast<int>(lines.size()) < count) {
        const std::size_t nl = out.find_last_of("\r\n", end - 1);
        const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
        if (begin < end) lines.insert(lines.begin(), out.substr(begin, end - begin));
        if (nl == std::string::npos) break;
        end = nl;
    }
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : " | ") + l;
    return joined;
}

}  // namespace

std::string render_input_pattern(const std::string& render_dir) {
    std::string dir;
    for (char c : render_dir) {
        dir += c;
        // A directory "/r/50%" gives "/r/50%%/frame_%06d.jpg"; left single, the "%" would be read
        // as part of the number pattern.
        if (c == '%') dir += '%';
    }
    return dir + "/frame_%06d.jpg";
}

std::vector<std::string> ffmpeg_arguments(const std::string& program, const std::string& fps,
                                          const std::string& render_dir, const std::string& clip_path) {
    // The rate before -i times the images and the one after it sets the clip's rate; keeping them
    // equal makes each image one frame.
    return {program, "-framerate", fps,       "-hwaccel", "auto",    "-i",      render_input_pattern(render_dir),
            "-pix_fmt", "yuv420p",  "-r",      fps,        "-vcodec", "libx264", clip_path, "-y"};
}

std::optional<RenderFailure> render_clip(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    // ffmpeg writes its progress as it encodes: the camera's process is getting on.
    const auto result = subprocess::run(
        argv, {.limit = limit, .capture_stderr = true, .keep_bytes = 16384, .on_output = [] { report_progress(); }});
    if (result.ok()) return std::nullopt;
    const std::string tail = last_lines(result.output, 3);
    RenderFailure failure{tail.empty() ? result.status_text() : result.status_text() + ": " + tail};
    // ffmpeg catches the stop signals and exits with status 255 ("... received signal 15.").
    failure.interrupted = !result.timed_out &&
                          (result.signal == SIGTERM || result.signal == SIGINT ||
                           (result.exit_code == 255 && result.output.find("received signal") != std::string::npos));
    // Recognised by wording: the system's own text for ENOSPC has to appear in the kept output.
    failure.no_space = result.output.find(std::strerror(ENOSPC)) != std::string::npos;
    return failure;
}

}  // namespace tavik
