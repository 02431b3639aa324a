/*
 * Gives the recorder tests a fixed time zone, a clock that moves without real waiting, logs of
 * queued tasks and console lines, and pictures that carry a number. A test pushes numbered
 * pictures through a recorder built by the fixture, then decodes the clip and reads the numbers
 * back to learn which frames it holds. Clock, task log and console log each guard their state with
 * a mutex, so a test can look while another thread writes.
 */
#include "tests/recorder/support.hpp"

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/console.hpp"
#include "common/subprocess.hpp"

namespace tavik::testing {

// The C library may keep using the old zone until tzset reads TZ again.
void set_time_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

namespace {
// Every recorder test runs in a zone with summer time, set before any fixture reads a time.
const bool zone_set = (set_time_zone("Europe/Berlin"), true);
}  // namespace

std::chrono::system_clock::time_point local_time(const std::string& text) {
    // Read independently of the code under test: sscanf and mktime.
    int y, mo, d, h, mi, s;
    char frac[8] = "";
    // The fraction is optional: six fields are read without it, seven with it.
    const int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%6[0-9]", &y, &mo, &d, &h, &mi, &s, frac);
    if (n < 6) throw std::runtime_error("bad local time " + text);
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // Lets mktime decide whether summer time applies: 08:00 in July is 06:00 UTC in Berlin. An
    // hour that occurs twice in autumn stays ambiguous here.
    t.tm_isdst = -1;
    std::string f = frac;
    // Pads on the right, since the digits are a fraction: ".5" becomes 500000 microseconds, and no
    // fraction becomes 0.
    f.resize(6, '0');
    return std::chrono::system_clock::from_time_t(::mktime(&t)) + std::chrono::microseconds(std::stol(f));
}

// Returns without waiting: the clock jumps to the deadline, and a deadline already past leaves it
// alone.
bool FakeClock::sleep_until(std::chrono::steady_clock::time_point deadline, const Event& wake) const {
    ++sleeps_;
    {
        std::lock_guard lock(mutex_);
        if (deadline > steady_) {
            // Must come before steady_ is set, or the difference would be zero and the wall clock
            // would stay behind.
            wall_ += deadline - steady_;
            steady_ = deadline;
        }
    }
    // Called after the lock is released, so the hook may move this clock itself without a
    // deadlock.
    if (on_sleep) on_sleep();
    return wake.is_set();
}

void FakeClock::advance(std::chrono::microseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += d;
    steady_ += d;
}

// Moves the wall clock alone, as when the system time is set; durations measured on the steady
// clock are unaffected.
void FakeClock::step_wall(std::chrono::microseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += d;
}

// Stores the task as decoded from its encoded message, so tests see what survives the wire, not
// the object handed in.
void TaskLog::put(const ClientSnapshot& client, TaskPriority priority, TaskCall call) {
    const Task task{client, std::move(call), priority};
    const TaskWire wire = encode_task(task);
    std::string message;
    for (auto part : wire.parts()) message += part;
    std::lock_guard lock(mutex_);
    tasks_.push_back(decode_task(message));
}

std::vector<Task> TaskLog::tasks() const {
    std::lock_guard lock(mutex_);
    return tasks_;
}

void TaskLog::clear() {
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

ConsoleLines::ConsoleLines() {
    console::set_mirror([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

// The mirror holds a pointer to this object, so it has to go before the members do.
ConsoleLines::~ConsoleLines() { console::set_mirror({}); }

std::vector<std::string> ConsoleLines::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> ConsoleLines::with(std::string_view part) const {
    std::vector<std::string> out;
    // lines() takes the lock and returns a copy; locking here as well would deadlock, as the mutex
    // is not recursive.
    for (auto& l : lines()) {
        if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
}

namespace {

// Twelve bits carry 0 to 4095; higher bits of a larger number are lost.
constexpr int kBits = 12;
constexpr int kSquare = 20;

// Two centred rows of six squares, 25 pixels apart across and 40 down. In a 640x480 picture bit 0
// sits at (245, 210) and bit 7 at (270, 250).
cv::Rect square(int bit, cv::Size size) {
    const int col = bit % 6;
    const int row = bit / 6;
    const int x = (size.width - 6 * kSquare * 5 / 4) / 2 + col * kSquare * 5 / 4;
    const int y = size.height / 2 - kSquare * 3 / 2 + row * kSquare * 2;
    return {x, y, kSquare, kSquare};
}

}  // namespace

cv::Mat numbered_picture(int n, cv::Size size) {
    // The grey ground lies between the two levels read_number accepts, so a misplaced square reads
    // as an error, not as a bit.
    cv::Mat m(size, CV_8UC3, cv::Scalar::all(128));
    for (int b = 0; b < kBits; ++b) {
        cv::rectangle(m, square(b, size), cv::Scalar::all((n >> b) & 1 ? 255 : 0), cv::FILLED);
    }
    return m;
}

int read_number(const cv::Mat& picture) {
    int n = 0;
    for (int b = 0; b < kBits; ++b) {
        cv::Rect r = square(b, picture.size());
        // Only the inner 10x10 pixels count, away from edges that compression blurs.
        r.x += 5;
        r.y += 5;
        r.width -= 10;
        r.height -= 10;
        const double level = cv::mean(picture(r))[0];
        // Above 190 is a one, up to 65 a zero; anything between makes the whole picture
        // unreadable, -1.
        if (level > 190) {
            n |= 1 << b;
        } else if (level > 65) {
            return -1;
        }
    }
    return n;
}

// An unreadable frame stays in the list as -1, and a clip that cannot be opened gives an empty
// list.
std::vector<int> clip_numbers(const std::string& path) {
    std::vector<int> out;
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    cv::Mat f;
    while (cap.read(f)) out.push_back(read_number(f));
    return out;
}

ClipFacts probe_clip(const std::string& path) {
    // With -count_frames ffprobe decodes the stream and counts, instead of relying on the
    // container's figure.
    const auto r = subprocess::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                    "-show_entries", "stream=codec_name,pix_fmt,r_frame_rate,nb_read_frames,duration",
                                    "-of", "json", path},
                                   {.limit = std::chrono::seconds(60), .capture_stderr = false});
    if (!r.ok()) throw std::runtime_error("ffprobe failed on " + path);
    const auto j = Record::parse(r.output);
    const auto& s = j.at("streams").at(0);
    ClipFacts facts;
    facts.codec = s.value("codec_name", "");
    facts.pix_fmt = s.value("pix_fmt", "");
    facts.frame_rate = s.value("r_frame_rate", "");
    // ffprobe writes this count and the duration as JSON strings, hence the conversions.
    facts.frames = std::stoi(s.value("nb_read_frames", "0"));
    facts.duration = std::stod(s.value("duration", "0"));
    return facts;
}

std::unique_ptr<Recorder> RecorderFixture::make(RecorderOptions options, std::string ffmpeg) {
    RecorderEnvironment env;
    // A plain pointer: the fixture's clock must not be replaced while this recorder is in use.
    env.clock = clock_.get();
    env.temp_dir = tmp_.path().string();
    env.ffmpeg = std::move(ffmpeg);
    return std::make_unique<Recorder>(api_, tasks_, std::move(options), env);
}

API offline_api() { return API::from_snapshot(ClientSnapshot{"http://127.0.0.1:9", "test-token", {}}); }

std::vector<std::string> names_in(const std::string& dir, const std::function<bool(const std::string&)>& pred) {
    std::vector<std::string> out;
    // A directory that does not exist gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (pred(n)) out.push_back(n);
    }
    // Directory order is unspecified; sorting lets tests compare whole lists or take the first
    // name.
    std::sort(out.begin(), out.end());
    return out;
}


}  // namespace tavik::testing
