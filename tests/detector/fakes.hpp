#pragma once
// Fakes of the detector's collaborators: a scripted stream reader, a backend of fixed records,
// a task sink that keeps what is put, a recorder that logs its calls, a settable clock whose
// sleeps advance it, and a capture of the console lines.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "detector/seams.hpp"
#include "sources/frame_reader.hpp"
#include "sources/stream.hpp"
#include "sources/weightbank.hpp"

namespace tavik::testing {

// Console lines printed while it lives (also those of other threads).
class ConsoleCapture {
public:
    ConsoleCapture() {
        console::set_mirror([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~ConsoleCapture() { console::set_mirror({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain `part`.
    std::vector<std::string> containing(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    std::size_t count(const std::string& part) const { return containing(part).size(); }
    // Index of the first line containing `part`, or -1.
    long index_of(const std::string& part) const {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].find(part) != std::string::npos) return static_cast<long>(i);
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Time that moves only when the code under test sleeps (or the test advances it).
class FakeClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) + elapsed();
    }
    std::chrono::steady_clock::time_point steady() const override {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1)) + elapsed();
    }
    bool sleep_until(std::chrono::steady_clock::time_point deadline, const Event& wake) const override {
        if (deadline > steady()) advance(deadline - steady());
        return wake.is_set();
    }
    void advance(std::chrono::steady_clock::duration d) const { nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
    void advance_seconds(double s) const { advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s))); }
    std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(nanos_.load()); }
    // Every sleep taken, in seconds.
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // A sleep for DetectorOptions::sleep: records itself and advances the clock.
    std::function<void(std::chrono::duration<double>)> sleeper() {
        return [this](std::chrono::duration<double> d) {
            {
                std::lock_guard lock(mutex_);
                sleeps_.push_back(d.count());
            }
            advance(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
        };
    }

private:
    mutable std::atomic<long long> nanos_{0};
    mutable std::mutex mutex_;
    std::vector<double> sleeps_;
};

// The script entry that hands out the picture of the read before again (the same object): a
// stream that has stalled or frozen.
inline const std::shared_ptr<const cv::Mat>& again_marker() {
    static const auto marker = std::make_shared<const cv::Mat>();
    return marker;
}

// A reader whose read() gives the frames of a script, one per call; a null entry is a missing
// frame, an again() entry the previous picture once more. Past its end the last entry goes on:
// a picture as new pictures of the same content (a live stream), a missing frame as missing, an
// again() entry as the same picture. `on_read` runs before each read (tests change the clock
// there).
class ScriptedReader final : public FrameReader {
public:
    explicit ScriptedReader(std::vector<std::shared_ptr<const cv::Mat>> script, double fps = 25.0, bool opened = true)
        : script_(std::move(script)), fps_(fps), opened_(opened) {}
    void start() override {}
    std::shared_ptr<const cv::Mat> read() const override {
        if (settle) settle();
        std::lock_guard lock(mutex_);
        if (on_read) on_read(reads_);
        ++reads_;
        if (script_.empty()) return nullptr;
        const bool past_end = next_ >= script_.size();
        const auto& entry = script_[std::min(next_, script_.size() - 1)];
        ++next_;
        if (entry == again_marker()) return last_;
        last_ = entry && past_end ? std::make_shared<const cv::Mat>(*entry) : entry;
        return last_;
    }
    void stop() override { stopped_ = true; }
    bool is_opened() const override { return opened_; }
    double fps() const override { return fps_; }

    std::size_t reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    bool stopped() const { return stopped_; }
    std::function<void(std::size_t)> on_read;
    // Runs first in each read, outside the reader's lock (the rig waits for heartbeats there).
    std::function<void()> settle;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const cv::Mat>> script_;
    mutable std::size_t next_ = 0;
    mutable std::size_t reads_ = 0;
    mutable std::shared_ptr<const cv::Mat> last_;
    double fps_;
    bool opened_;
    std::atomic<bool> stopped_{false};
};

inline std::shared_ptr<const cv::Mat> solid_frame(int width = 640, int height = 480, int grey = 90) {
    return std::make_shared<const cv::Mat>(height, width, CV_8UC3, cv::Scalar(grey, grey, grey));
}

// Frames of a script: n new pictures (of one content), n missing frames, or n reads of the
// picture before again.
inline std::vector<std::shared_ptr<const cv::Mat>> frames(std::size_t n) {
    const auto picture = solid_frame();
    std::vector<std::shared_ptr<const cv::Mat>> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<const cv::Mat>(*picture));
    return out;
}
inline std::vector<std::shared_ptr<const cv::Mat>> missing(std::size_t n) {
    return std::vector<std::shared_ptr<const cv::Mat>>(n, nullptr);
}
inline std::vector<std::shared_ptr<const cv::Mat>> again(std::size_t n) {
    return std::vector<std::shared_ptr<const cv::Mat>>(n, again_marker());
}
inline std::vector<std::shared_ptr<const cv::Mat>> operator+(std::vector<std::shared_ptr<const cv::Mat>> a,
                                                             const std::vector<std::shared_ptr<const cv::Mat>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A stream registry whose readers are the given reader (for get) and a probe of the given
// openness; the addresses asked for are kept.
struct FakeStreams {
    std::shared_ptr<ScriptedReader> reader;
    bool probe_opens = true;
    std::vector<std::string> opened;          // addresses of every reader made (get and probe)
    std::vector<std::string> ffmpeg_options;  // and the FFmpeg options each was made with
    std::unique_ptr<Stream> registry;

    explicit FakeStreams(std::shared_ptr<ScriptedReader> r) : reader(std::move(r)) {
        registry = std::make_unique<Stream>(
            [this](const std::string& url, const Stream::CaptureRequest& request) -> std::shared_ptr<FrameReader> {
                opened.push_back(url);
                ffmpeg_options.push_back(request.ffmpeg_options);
                if (request.buffer_size == 0) return std::make_shared<ScriptedReader>(frames(1), 25.0, probe_opens);
                return reader;
            },
            false);
        registry->set_probe_wait(std::chrono::milliseconds(0));
    }
};

// A backend of fixed records; heartbeats are counted and can be made to fail or hang.
class FakeBackend final : public DetectorBackend {
public:
    Record camera = Record::object();
    Record weights = Record::array();
    Record objects = Record::object();  // id text -> ObjectRecord
    // Runs on the heartbeat's thread; may throw to fail a heartbeat, or wait on `abandon`.
    std::function<void(const std::function<bool()>& abandon)> ping_hook;

    // When set, the records come from here instead (a real client of the test backend).
    std::function<Record()> camera_source;
    std::function<Record()> weights_source;
    std::function<Record(const Record& id)> object_source;

    Record get_camera(const Record&) override { return camera_source ? camera_source() : camera; }
    Record get_weights() override { return weights_source ? weights_source() : weights; }
    Record get_object(const Record& id) override {
        ++object_requests;
        if (object_source) return object_source(id);
        const std::string key = id.is_string() ? id.get<std::string>() : id.dump();
        return objects.contains(key) ? objects[key] : Record{{"message", "object not found"}};
    }
    void ping_camera_processing(const Record& id, const std::function<bool()>& abandon) override {
        {
            std::lock_guard lock(mutex_);
            pings_.push_back(id);
        }
        if (ping_hook) ping_hook(abandon);
    }
    ClientSnapshot client() const override { return {}; }

    std::vector<Record> pings() const {
        std::lock_guard lock(mutex_);
        return pings_;
    }
    int object_requests = 0;

private:
    mutable std::mutex mutex_;
    std::vector<Record> pings_;
};

// Keeps every task put. `on_put` (set before the sink is used) sees each task first, on the
// putting thread, and may hold it there.
class RecordingSink final : public TaskSink {
public:
    void put(const ClientSnapshot& client, TaskPriority priority, TaskCall call) override {
        Task task{client, std::move(call), priority};
        if (on_put) on_put(task);
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    std::function<void(const Task&)> on_put;
    std::vector<Task> tasks() const {
        std::lock_guard lock(mutex_);
        return tasks_;
    }
    std::vector<Task> of(TaskOp op) const {
        std::vector<Task> out;
        for (auto& t : tasks())
            if (t.op() == op) out.push_back(t);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Task> tasks_;
};

// Logs the recorder calls; its stop prints a line so its place among the console lines shows.
class FakeRecorder final : public ClipRecorder {
public:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::string s3_path;
        double fps = 0;
        std::shared_ptr<FrameReader> stream;
        Record next_recording = Record{{"s3_recording_path", "org/cam/2024/01/01/VID_10.00.00.000.mp4"}};
        std::atomic<bool> stopped{false};
        void add(std::string c) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(c));
        }
        std::vector<std::string> all() {
            std::lock_guard lock(mutex);
            return calls;
        }
    };
    explicit FakeRecorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void set_stream(std::shared_ptr<FrameReader> s) override {
        log_->stream = std::move(s);
        log_->add("set_stream");
    }
    void set_fps(double fps) override {
        log_->fps = fps;
        log_->add("set_fps");
    }
    // Like the agent's recorder: one capture thread, which its stop (or its end) waits for.
    ~FakeRecorder() override {
        log_->stopped = true;
        if (capture_.joinable()) capture_.join();
    }
    void start_capture_thread() override {
        log_->add("start_capture_thread");
        capture_ = std::thread([log = log_] {
            while (!log->stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log->add("capture_ended");
        });
    }
    Record start() override {
        log_->add("start");
        return log_->next_recording;
    }
    void stop() override {
        log_->stopped = true;
        if (capture_.joinable()) capture_.join();
        log_->add("stop");
        console::print("[#] fake recorder stopped");
    }

    static RecorderFactory factory(std::shared_ptr<Log> log) {
        return [log](DetectorBackend&, TaskSink&, const std::string& s3_path) {
            log->s3_path = s3_path;
            return std::make_unique<FakeRecorder>(log);
        };
    }

private:
    std::shared_ptr<Log> log_;
    std::thread capture_;
};

// A model registry that hands out the given models and keeps the requests; like the real one
// it loads nothing once the caller says it stopped.
class FakeModels final : public ModelSource {
public:
    std::vector<std::pair<Record, ModelPtr>> available;  // id -> model (null: failed load)
    std::vector<Record> requests;                        // the required lists loaded
    std::function<void()> on_request;                    // runs as a request arrives
    LoadedModels load_models(const Record&, const Record& required, const std::function<bool()>& stopped) override {
        if (on_request) on_request();
        if (stopped && stopped()) return {};
        requests.push_back(required);
        LoadedModels out;
        for (const auto& id : required)
            for (const auto& [aid, model] : available)
                if (aid == id) out.emplace_back(aid, model);
        return out;
    }
};

}  // namespace tavik::testing
