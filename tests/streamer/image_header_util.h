#pragma once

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

// While it exists, cv::Mat's default allocator: records the largest pixel buffer asked for and
// refuses (cv::Exception) any over `limit` bytes, so that a test of a refusal takes neither the
// memory nor the time of a large decode when the refusal comes too late. Buffers it passed on
// are freed by the allocator that made them, also after it is gone. One at a time.
class MatAllocationSpy : public cv::MatAllocator {
 public:
  explicit MatAllocationSpy(size_t limit)
      : limit_(limit), previous_(cv::Mat::getDefaultAllocator()) {
    cv::Mat::setDefaultAllocator(this);
  }
  ~MatAllocationSpy() override { cv::Mat::setDefaultAllocator(previous_); }
  MatAllocationSpy(const MatAllocationSpy&) = delete;
  MatAllocationSpy& operator=(const MatAllocationSpy&) = delete;

  // Bytes of the largest buffer asked for so far, refused ones included.
  size_t largest() const { return largest_; }

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    size_t bytes = CV_ELEM_SIZE(type);
    for (int i = 0; i < dims; ++i) bytes *= size_t(sizes[i]);
    size_t seen = largest_;
    while (bytes > seen && !largest_.compare_exchange_weak(seen, bytes)) {
    }
    if (bytes > limit_) CV_Error(cv::Error::StsNoMem, "over the test's allocation limit");
    return previous_->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags,
                cv::UMatUsageFlags usage) const override {
    return previous_->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { previous_->deallocate(data); }

 private:
  const size_t limit_;
  cv::MatAllocator* const previous_;
  mutable std::atomic<size_t> largest_{0};
};

// PNG's chunk checksum (CRC-32 of ISO 3309) of `n` bytes.
inline uint32_t PngCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// An 8x8 image encoded by OpenCV as `ext` (".jpg", ".png", ".bmp" or ".ppm") whose header then
// declares `size`: a small file that a decoder reading the header would allocate `size` for.
// With bOddSampling, the JPEG's first component gets sampling factors 3x1, which libjpeg decodes
// and TurboJPEG's header reader refuses.
inline std::vector<uint8_t> DeclaringSize(const std::string& ext, cv::Size size,
                                          bool bOddSampling = false) {
  const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(30, 90, 150));
  std::vector<uint8_t> b;
  if (ext == ".ppm") {
    const std::string header =
        "P6\n" + std::to_string(size.width) + " " + std::to_string(size.height) + "\n255\n";
    b.assign(header.begin(), header.end());
    b.insert(b.end(), image.datastart, image.dataend);
    return b;
  }
  cv::imencode(ext, image, b);
  if (ext == ".jpg") {
    // Baseline frame header: FF C0, length, precision, height, width, components, then the
    // first component's id and sampling factors.
    const uint8_t kSof0[] = {0xFF, 0xC0};
    const size_t sof = size_t(std::search(b.begin(), b.end(), kSof0, kSof0 + 2) - b.begin());
    b[sof + 5] = uint8_t(size.height >> 8);
    b[sof + 6] = uint8_t(size.height);
    b[sof + 7] = uint8_t(size.width >> 8);
    b[sof + 8] = uint8_t(size.width);
    if (bOddSampling) b[sof + 11] = 0x31;
  } else if (ext == ".png") {
    // IHDR: width and height at 16 and 20, its checksum over type and data at 29.
    PutBe32(&b[16], uint32_t(size.width));
    PutBe32(&b[20], uint32_t(size.height));
    PutBe32(&b[29], PngCrc(&b[12], 17));
  } else if (ext == ".bmp") {
    PutLe32(&b[18], uint32_t(size.width));
    PutLe32(&b[22], uint32_t(size.height));
  }
  return b;
}

}  // namespace test
}  // namespace tesmo
