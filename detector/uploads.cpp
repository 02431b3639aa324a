#include "detector/uploads.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/guarded.hpp"
#include "detector/images.hpp"
#include "sources/model.hpp"

namespace tavik {

namespace {

calls::S3UploadFile jpeg_upload(std::vector<unsigned char> jpeg, const std::string& path) {
    return calls::S3UploadFile{Record::binary(std::move(jpeg)), path, "image/jpeg"};
}

}  // namespace

FrameUploads::FrameUploads(TaskSink& worker) : worker_(worker) {}

FrameUploads::~FrameUploads() { finish(); }

void FrameUploads::add(std::shared_ptr<const cv::Mat> frame, std::string image_path, std::string preview_path,
                       ClientSnapshot client) {
    std::unique_lock lock(mutex_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    changed_.wait(lock, [&] { return jobs_.size() < kHeldFrames; });
    jobs_.push_back(Job{std::move(frame), std::move(image_path), std::move(preview_path), std::move(client)});
    if (ended_) {
        thread_.join();  // it only returns once ended_ is set
        ended_ = false;
    }
    if (!thread_.joinable()) {
        quit_ = false;
        // Each job's error is kept for the next add(); so is one that ends the thread itself,
        // whose frames are dropped.
        thread_ = guarded_thread("Frame uploads", [this] { run(); }, [this] {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = std::make_exception_ptr(Error("the upload thread ended"));
            jobs_.clear();
            ended_ = true;
            changed_.notify_all();
        });
    }
    changed_.notify_all();
}

void FrameUploads::finish() {
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        error = std::exchange(error_, nullptr);
    }
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        console::print_err(fmt::format("Frame images not uploaded: {}", e.what()));
    }
}

std::size_t FrameUploads::held() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void FrameUploads::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // What is handed over before the end is still queued: quitting waits for an empty queue.
        changed_.wait(lock, [&] { return !jobs_.empty() || quit_; });
        if (jobs_.empty()) return;
        const Job& job = jobs_.front();
        lock.unlock();
        std::exception_ptr error;
        try {
            upload(job);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !error_) error_ = error;
        jobs_.pop_front();
        changed_.notify_all();
    }
}

void FrameUploads::upload(const Job& job) {
    // Both images are made before either upload is queued.
    std::vector<unsigned char> frame_jpeg;
    std::vector<unsigned char> thumbnail_jpeg;
    images::encode_jpeg(*job.frame, frame_jpeg);
    {
        // Not beside an inference: OpenCV would run that on one thread meanwhile.
        const auto lock = parallel_calls_lock();
        images::create_thumbnail(*job.frame, kThumbnailSide, thumbnail_);
    }
    images::encode_jpeg(thumbnail_, thumbnail_jpeg);
    worker_.put(job.client, TaskPriority::LOW, jpeg_upload(std::move(frame_jpeg), job.image_path));
    worker_.put(job.client, TaskPriority::MEDIUM, jpeg_upload(std::move(thumbnail_jpeg), job.preview_path));
}

}  // namespace tavik
