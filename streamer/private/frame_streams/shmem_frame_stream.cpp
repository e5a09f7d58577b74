/*
 * Reads frames that a writer publishes into a shared-memory segment held by a MemoryManager. Next
 * polls the segment header under a timed lock until it names a frame other than the last one
 * delivered, or until the wait runs out. TakeFrame then runs under that same lock: it records the
 * frame's timestamp and index, checks the geometry against the buffer, and copies the pixels out,
 * scaled when asked. timestamp_ and index_ are the state that HasNewFrame reads and TakeFrame
 * writes, and every refusal goes to malformed_, which counts it.
 */
#include "streamer/private/frame_streams/shmem_frame_stream.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "streamer/private/frame_streams/scaled_size.h"
#include "streamer/util.h"

namespace tesmo {

ShmemFrameStream::ShmemFrameStream(double scale, const std::string& mem_id)
    : FrameStream(scale),
      memory_manager_(std::make_unique<MemoryManager>(mem_id)),
      malformed_("ShmemFrameStream(" + mem_id + ")") {
  std::cout << "Create ShmemFrameStream(mem_id = " << mem_id << ")\n";
}

ShmemFrameStream::~ShmemFrameStream() = default;

bool ShmemFrameStream::Next(cv::Mat* frame, int64_t* ts, bool bAllowScale) {
  // The reader polls the header instead of waiting on the segment's condition: a condition
  // wait must take the mutex back without a time-out, so a writer that died holding it (or a
  // condition it left corrupted) would keep this thread for ever.
  SharedData* shared_data = memory_manager_->GetDataPointer();
  // The deadline is on the steady clock, so a change of system time neither lengthens nor cuts the
  // kWaitTimeoutMs wait.
  const int64_t deadline = now<std::chrono::steady_clock>() + kWaitTimeoutMs;
  for (;;) {
    const int64_t left = deadline - now<std::chrono::steady_clock>();
    {
      // The time-out is clamped to at least 1 ms, so a pass that starts at or past the deadline
      // still hands the lock a positive time-out.
      SegmentLock lock(shared_data, static_cast<int>(std::max<int64_t>(left, 1)));
      if (lock.owns() && HasNewFrame(shared_data->header)) {
        return TakeFrame(shared_data, frame, ts, bAllowScale);
      }
    }
    // The lock is already released here, so a writer can publish during the kPollIntervalMs pause.
    if (now<std::chrono::steady_clock>() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
  }
}

bool ShmemFrameStream::HasNewFrame(const TensorMsgHeader& header) const {
  // A fresh segment is all zero: nothing has been published yet.
  const bool published = header.timestamp != 0 || header.shape[0] != 0;
  // With both fields initially -1, the first published header whose timestamp or index is not -1
  // counts as new. If the last delivery had timestamp 500 and index 7, a header with timestamp 500
  // and index 8 is new.
  return published && (header.timestamp != timestamp_ || header.index != index_);
}

bool ShmemFrameStream::TakeFrame(SharedData* shared_data, cv::Mat* frame, int64_t* ts,
                                 bool bAllowScale) {
  const TensorMsgHeader header = shared_data->header;
  const uint32_t offset = shared_data->offset;
  // These are recorded before any check, so a refused frame is skipped by later calls until the
  // writer publishes another.
  timestamp_ = header.timestamp;
  index_ = header.index;
  if (ts != nullptr) *ts = header.timestamp;

  FrameGeometry geometry;
  std::string reason;
  const size_t buf_size = static_cast<size_t>(memory_manager_->GetBufSize());
  // offset > buf_size is tested first so that buf_size - offset cannot wrap. For example, buf_size
  // 1000 with offset 1200 is refused here instead of yielding a huge difference.
  if (!DescribeFrame(header.shape, header.dtype, &geometry, &reason) || offset > buf_size ||
      geometry.frame_size > buf_size - offset) {
    malformed_.Drop(
        "Check failed: header.shape[0] * header.shape[1] * header.shape[2] * header.shape[3] "
        "<= memory_manager_->GetBufSize() - shared_data->offset Incorrect size (shape " +
        std::to_string(header.shape[0]) + "x" + std::to_string(header.shape[1]) + "x" +
        std::to_string(header.shape[2]) + "x" + std::to_string(header.shape[3]) + ", dtype " +
        std::to_string(header.dtype) + ", offset " + std::to_string(offset) + ")");
    return false;
  }
  const cv::Size size(geometry.cols, geometry.rows);
  // At scale 1.0 no scaled bound is needed, since DescribeFrame already kept the frame within the
  // bound.
  const bool bScale = scale != 1.0 && bAllowScale;
  if (bScale && !FitsScaled(size, scale, CV_ELEM_SIZE(geometry.type))) {
    malformed_.Drop(ScaledFrameRefusal(size, scale));
    return false;
  }
  // The view points into the segment without copying, so ScaledWireCopy must finish while the lock
  // is still held.
  const cv::Mat view(size, geometry.type, shared_data->buf + offset);
  try {
    ScaledWireCopy(view, bScale ? scale : 1.0, frame);
  } catch (const cv::Exception& e) {
    malformed_.Drop(std::string("Frame not usable: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace tesmo
