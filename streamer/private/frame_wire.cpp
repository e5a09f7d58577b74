/*
 * Implements the wire helpers shared by sinks and sources. CopyPackedRows writes a frame without
 * row padding. DescribeFrame turns a header's shape and dtype into a bounded FrameGeometry that
 * sources check before touching any pixels. ScaledWireCopy copies or resizes a received frame
 * whatever its depth. RecordZmqDelay records transport delay, and MalformedInputLog counts refused
 * input and limits the warnings about it to one line a second.
 */
#include "streamer/private/frame_wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <glog/logging.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/perf.h"
#include "streamer/frame_stream.h"
#include "streamer/private/frame_streams/scaled_size.h"
#include "streamer/util.h"

namespace tesmo {

void CopyPackedRows(const cv::Mat& frame, uint8_t* dst) {
  // row_bytes excludes padding, so a non-continuous Mat, such as a region of a wider image, is
  // copied row by row from ptr(r) and packed back to back.
  const size_t row_bytes = frame.cols * frame.elemSize();
  if (frame.isContinuous()) {
    std::memcpy(dst, frame.data, row_bytes * frame.rows);
    return;
  }
  for (int r = 0; r < frame.rows; ++r) std::memcpy(dst + r * row_bytes, frame.ptr(r), row_bytes);
}

bool DescribeFrame(const int32_t shape[4], int32_t dtype, FrameGeometry* geometry,
                   std::string* reason) {
  for (int i = 0; i < 4; ++i) {
    if (shape[i] <= 0) {
      *reason = "Invalid header: shape[" + std::to_string(i) + "]=" + std::to_string(shape[i]);
      return false;
    }
  }
  if (shape[3] > CV_CN_MAX) {
    *reason = "Invalid header: channels=" + std::to_string(shape[3]);
    return false;
  }
  // n and rows fold into OpenCV rows: shape {2, 480, 640, 3} becomes 960 rows of 640 columns,
  // checked against int before it is stored.
  const uint64_t rows = uint64_t(shape[0]) * uint64_t(shape[1]);
  if (rows > uint64_t(std::numeric_limits<int>::max())) {
    *reason = "Invalid header: rows=" + std::to_string(shape[0]) + "*" + std::to_string(shape[1]);
    return false;
  }
  // Only the low three bits of dtype are kept, so any dtype maps to one of OpenCV's eight depths.
  const int type = CV_MAKETYPE(dtype & 7, shape[3]);
  // Each factor is below 2^31 and the element size at most 8 * 512, so the first product fits
  // and the second is checked before it is formed.
  const uint64_t row_bytes = uint64_t(shape[2]) * uint64_t(CV_ELEM_SIZE(type));
  // Dividing the maximum by rows, which is positive here, tests the product without forming it.
  if (row_bytes > std::numeric_limits<uint64_t>::max() / rows ||
      row_bytes * rows > uint64_t(std::numeric_limits<int64_t>::max())) {
    *reason = "Invalid header: size overflows";
    return false;
  }
  if (!FitsFrameBound(uint64_t(shape[2]), rows, uint64_t(CV_ELEM_SIZE(type)))) {
    *reason = "Invalid header: a frame of " + std::to_string(shape[2]) + "x" +
              std::to_string(rows) + " " + cv::typeToString(type) +
              " is over the bound of " + std::to_string(kMaxFrameSide) + " pixels per side and " +
              std::to_string(kMaxFrameBytes) + " bytes";
    return false;
  }
  geometry->rows = static_cast<int>(rows);
  geometry->cols = shape[2];
  geometry->type = type;
  geometry->frame_size = static_cast<size_t>(row_bytes * rows);
  return true;
}

void ScaledWireCopy(const cv::Mat& src, double scale, cv::Mat* dst) {
  const int depth = src.depth();
  // Scale 1.0 and the depths cv::resize takes go to ScaledCopy; only 8S, 32S and 16F at another
  // scale take the wide path.
  if (scale == 1.0 || (depth != CV_8S && depth != CV_32S && depth != CV_16F)) {
    ScaledCopy(src, scale, dst);
    return;
  }
  cv::Mat wide;
  // 32-bit integers go to double because a float cannot hold every int32, for example 16777217.
  src.convertTo(wide, depth == CV_32S ? CV_64F : CV_32F);
  cv::resize(wide, wide, ScaledSize(src.size(), scale), 0, 0, cv::INTER_LINEAR);
  // convertTo rounds and saturates back to the source depth.
  wide.convertTo(*dst, depth);
}

void RecordZmqDelay(int64_t sent_ms) {
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  // Saturating keeps a far-off sender timestamp from overflowing the difference before the clamp.
  const int64_t delay = SaturatingSub(now(), sent_ms);
  perf::UpdateRecord("zmq_delay", static_cast<long>(std::clamp(delay, -kLimit, kLimit)));
}

MalformedInputLog::MalformedInputLog(std::string source) : source_(std::move(source)) {}

void MalformedInputLog::Drop(const std::string& reason) {
  // The count rises before the mutex is taken, so count() sees every drop even while another Drop
  // holds the lock; total numbers this drop in the log line.
  const uint64_t total = ++count_;
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t t = now<std::chrono::steady_clock>();
  // last_log_ms_ of 0 means no line yet, so the first drop is logged. Drops within 1000 ms of the
  // last line are only added to suppressed_.
  if (last_log_ms_ != 0 && t - last_log_ms_ < 1000) {
    ++suppressed_;
    return;
  }
  last_log_ms_ = t;
  LOG(WARNING) << source_ << ": dropped input: " << reason << " (" << total << " dropped"
               << (suppressed_ > 0 ? ", " + std::to_string(suppressed_) + " not logged" : "")
               << ")";
  // Reset because the line just written reported the suppressed count.
  suppressed_ = 0;
}

}  // namespace tesmo
