#pragma once
// The images of a camera's reported frames, made and queued for upload on a thread of their
// own: the frame's 400-pixel thumbnail and the JPEGs of both take milliseconds that the frame
// loop must not spend (tens of them for a large frame). The loop hands over the frame, which
// the stream reader never writes again, with its two storage keys; the reports that name the
// keys are already queued by then.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core/mat.hpp>

#include "runtime/task.hpp"
#include "runtime/task_sink.hpp"

namespace tavik {

class FrameUploads {
public:
    // Frames held at most (waiting or being encoded): a few, so a slow moment is absorbed
    // without holding many full-size frames in memory.
    static constexpr std::size_t kHeldFrames = 3;
    // The longer side of the uploaded thumbnail.
    static constexpr int kThumbnailSide = 400;

    explicit FrameUploads(TaskSink& worker);
    // finish()
    ~FrameUploads();
    FrameUploads(const FrameUploads&) = delete;
    FrameUploads& operator=(const FrameUploads&) = delete;

    // Hands a reported frame over. Its uploads are queued after those of every frame handed
    // over before: the frame's JPEG at LOW, then its thumbnail's at MEDIUM, each an
    // s3_upload_file call on `client` (the client as it stood when the frame was reported).
    // Waits while kHeldFrames frames are held, so none is ever dropped. Throws the error that
    // made an earlier frame's images fail (that frame's uploads were not queued).
    void add(std::shared_ptr<const cv::Mat> frame, std::string image_path, std::string preview_path,
             ClientSnapshot client);

    // Waits until every frame handed over has its uploads queued, then ends the thread. An
    // error not yet passed on to add() is printed on standard error. Later adds start anew.
    void finish();

    // Frames handed over whose uploads are not queued yet.
    std::size_t held() const;

private:
    struct Job {
        std::shared_ptr<const cv::Mat> frame;
        std::string image_path;
        std::string preview_path;
        ClientSnapshot client;
    };

    void run();
    void upload(const Job& job);

    TaskSink& worker_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;  // the front one is being encoded while the thread works on it
    std::exception_ptr error_;
    bool quit_ = false;
    bool ended_ = false;  // the thread ended by an error: joined and started again
    std::thread thread_;
    cv::Mat thumbnail_;  // the thread's, reused between frames
};

}  // namespace tavik
