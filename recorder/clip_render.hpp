#pragma once
// Encoding a clip: the ffmpeg command line that turns a numbered JPEG sequence into an H.264
// MP4, and its run.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavik {

// The image2 input pattern of a render directory: "<dir>/frame_%06d.jpg", with a "%" in the
// directory written as "%%" so ffmpeg reads it literally.
std::string render_input_pattern(const std::string& render_dir);

// program -framerate <fps> -hwaccel auto -i <input> -pix_fmt yuv420p -r <fps> -vcodec libx264 <clip> -y
std::vector<std::string> ffmpeg_arguments(const std::string& program, const std::string& fps,
                                          const std::string& render_dir, const std::string& clip_path);

// Why a render failed: the text for the console line (how it ended and the last lines it
// wrote), and whether a stop signal (SIGTERM, SIGINT) ended it, by the signal's own action or
// by ffmpeg's exit on receiving it.
struct RenderFailure {
    std::string text;
    bool interrupted = false;
    bool no_space = false;  // it could not write the clip: the file system is full
};

// Runs the command; none when it succeeded. Throws Error when the program cannot be started.
std::optional<RenderFailure> render_clip(const std::vector<std::string>& argv, std::chrono::seconds limit);

}  // namespace tavik
