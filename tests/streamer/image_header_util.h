#pragma once

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace tesmo {
namespace test {

// While it lives, cv::Mat's default allocator: records the largest buffer asked for and refuses
// (cv::Exception) any over `limit` bytes, so that a refusal that comes too late is seen without
// taking the memory of a huge decode.
class MatAllocationSpy : public cv::MatAllocator {
 public:
  explicit MatAllocationSpy(size_t limit)
      : limit_(limit), previous_(cv::Mat::getDefaultAllocator()) {
    cv::Mat::setDefaultAllocator(this);
  }
  ~MatAllocationSpy() override { cv::Mat::setDefaultAllocator(previous_); }
  size_t largest() const { return largest_; }

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    size_t bytes = CV_ELEM_SIZE(type);
    for (int i = 0; i < dims; ++i) bytes *= size_t(sizes[i]);
    for (size_t seen = largest_; bytes > seen && !largest_.compare_exchange_weak(seen, bytes);) {
    }
    if (bytes > limit_) CV_Error(cv::Error::StsNoMem, "over the test's allocation limit");
    return previous_->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return previous_->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { previous_->deallocate(data); }

 private:
  const size_t limit_;
  cv::MatAllocator* const previous_;
  mutable std::atomic<size_t> largest_{0};
};

inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// An 8x8 image encoded by OpenCV as `ext` (".jpg" or ".png") whose header then declares `size`.
// With bOddSampling the JPEG's first component is sampled 3x1, which libjpeg decodes and
// TurboJPEG's header reader refuses.
inline std::vector<uint8_t> DeclaringSize(const std::string& ext, cv::Size size,
                                          bool bOddSampling = false) {
  std::vector<uint8_t> b;
  cv::imencode(ext, cv::Mat(8, 8, CV_8UC3, cv::Scalar(30, 90, 150)), b);
  if (ext == ".jpg") {
    // Baseline frame header: FF C0, length, precision, height, width, components, first
    // component's id and sampling factors.
    const uint8_t kSof0[] = {0xFF, 0xC0};
    const size_t sof = size_t(std::search(b.begin(), b.end(), kSof0, kSof0 + 2) - b.begin());
    b[sof + 5] = uint8_t(size.height >> 8);
    b[sof + 6] = uint8_t(size.height);
    b[sof + 7] = uint8_t(size.width >> 8);
    b[sof + 8] = uint8_t(size.width);
    if (bOddSampling) b[sof + 11] = 0x31;
  } else if (ext == ".png") {  // IHDR: width at 16, height at 20, checksum of 12..28 at 29
    PutBe32(&b[16], uint32_t(size.width));
    PutBe32(&b[20], uint32_t(size.height));
    PutBe32(&b[29], uint32_t(crc32(0, &b[12], 17)));
  }
  return b;
}

}  // namespace test
}  // namespace tesmo
