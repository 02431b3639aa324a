/*
 * Keeps a list of address and entry pairs, where an entry holds a shared reader and the number of
 * claims on it. A first get builds a reader through the factory, starts it and stores it; later
 * gets hand out the same reader and raise the count, which stop lowers again. Each get therefore
 * needs its own stop, unless a forced stop ends the reader for all holders. The list is changed
 * without a lock, so calls on one registry must not overlap.
 */
#include "sources/stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <opencv2/core/utils/logger.hpp>

#include "common/console.hpp"

namespace tavik {

namespace {

// Runs when the library is loaded, before main and before any capture opens. OpenCV may have
// read its variable already while it started, so its log level is set directly as well.
const bool kQuietVideoLogs = [] {
    ::setenv("OPENCV_LOG_LEVEL", "FATAL", 1);
    ::setenv("OPENCV_FFMPEG_LOGLEVEL", "8", 1);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_FATAL);
    return true;
}();

}  // namespace

Stream& Stream::get_instance() {
    static Stream* instance = new Stream();
    return *instance;
}

Stream::ReaderFactory Stream::capture_factory(CaptureOptions options) {
    return [options](const std::string& url, const CaptureRequest& request) -> std::shared_ptr<FrameReader> {
        // The captured options are const inside the lambda, so each reader gets a copy to change.
        // Both request fields replace the registry's own values, even when they are 0 or empty.
        auto opts = options;
        opts.buffer_size = request.buffer_size;
        opts.ffmpeg_options = request.ffmpeg_options;
        return std::make_shared<CaptureReader>(url, opts);
    };
}

Stream::Stream(ReaderFactory factory, bool announce) : factory_(std::move(factory)) {
    (void)kQuietVideoLogs;
    if (announce) console::print(console::Colour::Blue, "[+] Stream object initiated.");
}

Stream::Entries::iterator Stream::find(const std::string& url) {
    return std::find_if(streams_.begin(), streams_.end(), [&](const auto& e) { return e.first == url; });
}

std::shared_ptr<FrameReader> Stream::get(const std::string& url, const std::string& ffmpeg_options) {
    auto it = find(url);
    if (it != streams_.end()) {
        // The reader keeps the options of the first get; `ffmpeg_options` is ignored here.
        ++it->second.count;
        return it->second.stream;
    }
    // Built and started before it is stored: a failure registers nothing.
    auto reader = factory_(url, CaptureRequest{1, ffmpeg_options});
    reader->start();
    streams_.emplace_back(url, Entry{reader, 1});
    return reader;
}

bool Stream::status(const std::string& url, const std::string& ffmpeg_options) {
    auto probe = factory_(url, CaptureRequest{0, ffmpeg_options});
    probe->start();
    // Blocks the caller for the whole wait, even if the capture opens sooner.
    std::this_thread::sleep_for(probe_wait_);
    const bool opened = probe->is_opened();
    probe->stop();
    return opened;
}

void Stream::stop(const std::string& url, bool force) {
    auto it = find(url);
    if (it == streams_.end()) return;
    // After two gets the count is 2: one stop leaves 1, the next ends the reader.
    if (it->second.count == 1 || force) {
        it->second.stream->stop();
        streams_.erase(it);
        return;
    }
    --it->second.count;
}

void Stream::stop_all() {
    // The addresses are copied first because stop erases from `streams_`, which would invalidate a
    // loop over it.
    std::vector<std::string> all;
    for (const auto& e : streams_) all.push_back(e.first);
    for (const auto& url : all) stop(url, true);
}

int Stream::count(const std::string& url) const {
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& e) { return e.first == url; });
    return it == streams_.end() ? 0 : it->second.count;
}

std::vector<std::string> Stream::urls() const {
    std::vector<std::string> out;
    for (const auto& e : streams_) out.push_back(e.first);
    return out;
}

}  // namespace tavik
