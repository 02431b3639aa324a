// The recorder's names and command line: frame files, clips, storage keys, the render input
// pattern and the ffmpeg argument list.
#include <gtest/gtest.h>

#include "recorder/clip_render.hpp"
#include "recorder/frame_buffer.hpp"
#include "recorder/recordings.hpp"
#include "tests/recorder/support.hpp"

namespace tavik {
namespace {

using testing::local_time;

// All six fractional digits go into the name, so reading it back gives the identical time point. A
// time without a fraction gets six zeros.
TEST(RecorderNames, FrameFilesAreNamedByLocalTimeAndReadBack) {
    const auto t = local_time("2024-01-31 23:59:59.123456");
    EXPECT_EQ(frame_file_name(t), "frame_20240131_235959123456.jpg");
    EXPECT_EQ(frame_name_time("frame_20240131_235959123456.jpg"), t);
    EXPECT_EQ(frame_file_name(local_time("2024-07-01 08:00:00")), "frame_20240701_080000000000.jpg");

    struct Case {
        const char* name;
        bool pattern;  // matches frame_*.jpg
        bool time;     // tells a time
    };
    // Matching the pattern and telling a time are separate answers: "frame_x.jpg" and even
    // "frame_.jpg" match but give no time. The prefix has to open the name, so the ".tmp_" form
    // fails, and ".jpeg" is not the suffix.
    const Case cases[] = {
        {"frame_20240131_235959123456.jpg", true, true},
        {"frame_x.jpg", true, false},
        {"frame_.jpg", true, false},
        {"frame_20240131_235959123456.jpeg", false, false},
        {".tmp_frame_20240131_235959123456.jpg", false, false},
        {"VID_23.59.59.123.mp4", false, false},
        {"render_0123", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_frame_name(c.name), c.pattern) << c.name;
        EXPECT_EQ(frame_name_time(c.name).has_value(), c.time) << c.name;
    }
}

// The digits are cut, not rounded: .000999 gives 000, where rounding would give 001.
TEST(RecorderNames, ClipNameAndKeyCutMicrosecondsToMilliseconds) {
    struct Case {
        const char* start;
        const char* clip;
        const char* key;
    };
    const Case cases[] = {
        {"2024-03-09 09:05:03.000999", "VID_09.05.03.000.mp4", "org-1/cam-7/2024/03/09/VID_09.05.03.000.mp4"},
        {"2024-12-31 14:03:07.123456", "VID_14.03.07.123.mp4", "org-1/cam-7/2024/12/31/VID_14.03.07.123.mp4"},
        {"2024-01-01 00:00:00", "VID_00.00.00.000.mp4", "org-1/cam-7/2024/01/01/VID_00.00.00.000.mp4"},
    };
    for (const auto& c : cases) {
        const auto t = local_time(c.start);
        EXPECT_EQ(clip_file_name(t), c.clip);
        EXPECT_EQ(clip_storage_key("org-1/cam-7", t), c.key);
        EXPECT_TRUE(is_clip_name(c.clip));
    }
    // An empty prefix still gets its separator, so the key begins with a slash.
    EXPECT_EQ(clip_storage_key("", local_time("2024-03-09 09:05:03")), "/2024/03/09/VID_09.05.03.000.mp4");
}

TEST(RecorderNames, RecordingRecordInKeyOrder) {
    const auto t = local_time("2024-03-09 09:05:03.000999");
    const Recording r = make_recording("/tmp/Tavik/abc", "org/cam", t, SteadyTime{}, "0123abcd");
    // Comparing the dumped text pins the order of the keys too, which is not alphabetical. The
    // start time keeps its microseconds although both paths stop at milliseconds.
    EXPECT_EQ(r.record.dump(), R"({"s3_recording_path":"org/cam/2024/03/09/VID_09.05.03.000.mp4",)"
                               R"("recording_path":"/tmp/Tavik/abc/VID_09.05.03.000.mp4",)"
                               R"("start_time":"2024-03-09 09:05:03.000999","id":"0123abcd"})");
    // With no microseconds the fraction is left out, unlike in file names, which pad it with
    // zeros.
    EXPECT_EQ(local_datetime_text(local_time("2024-03-09 09:05:03")), "2024-03-09 09:05:03");
}

TEST(RecorderNames, FfmpegArgumentsInTheirOrder) {
    const std::vector<std::string> expected = {
        "ffmpeg",  "-framerate", "10.0",    "-hwaccel", "auto",    "-i",
        "/tmp/Tavik/abc/render_42/frame_%06d.jpg",      "-pix_fmt", "yuv420p", "-r",
        "10.0",    "-vcodec",    "libx264", "/tmp/Tavik/abc/VID_09.05.03.000.mp4", "-y"};
    EXPECT_EQ(ffmpeg_arguments("ffmpeg", "10.0", "/tmp/Tavik/abc/render_42", "/tmp/Tavik/abc/VID_09.05.03.000.mp4"),
              expected);
    // A per cent sign in the temporary directory is not a sequence pattern.
    EXPECT_EQ(render_input_pattern("/tmp/50%off/Tavik/d/render_1"), "/tmp/50%%off/Tavik/d/render_1/frame_%06d.jpg");
}

}  // namespace
}  // namespace tavik
