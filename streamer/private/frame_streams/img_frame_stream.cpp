#include "streamer/private/frame_streams/img_frame_stream.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <glog/logging.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "streamer/img_codecs.h"
#include "streamer/private/frame_streams/scaled_size.h"
#include "streamer/util.h"

namespace tesmo {

namespace {

// Largest image file read: four times the frame bound, more than any image within the bound
// takes in the formats that are read.
constexpr uint64_t kMaxImageFileBytes = 4 * uint64_t(kMaxFrameBytes);

// "Can't load image \"<path>\": <why>"
std::runtime_error ImageRefusal(const std::string& path, const std::string& why) {
  return std::runtime_error("Can't load image \"" + path + "\": " + why);
}

// The bytes of the regular file `path`; false when it is no such file or cannot be read. Throws
// for a file over kMaxImageFileBytes, before reading it.
bool ReadImageFile(const std::string& path, std::vector<uint8_t>* bytes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (uint64_t(st.st_size) > kMaxImageFileBytes) {
    throw ImageRefusal(path, "the file holds " + std::to_string(st.st_size) + " bytes, over the " +
                                 std::to_string(kMaxImageFileBytes) + " an image file may hold");
  }
  std::ifstream in(path, std::ios::binary);
  bytes->resize(size_t(st.st_size));
  in.read(reinterpret_cast<char*>(bytes->data()), std::streamsize(bytes->size()));
  return in.gcount() == std::streamsize(bytes->size());
}

// The image file `path` decoded to 8-bit BGR, empty when it cannot be read or decoded. Its size
// is read from its header and checked against the frame bound before anything is decoded: an
// image that declares more, or an image format whose header is not read (or a damaged header),
// throws std::runtime_error. A file that no decoder of OpenCV takes is no image and gives empty.
cv::Mat LoadBoundedImage(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadImageFile(path, &bytes)) return cv::Mat();
  cv::Size size;
  if (!ReadImageSize(bytes, &size)) {
    if (!cv::haveImageReader(path)) return cv::Mat();
    throw ImageRefusal(path,
                       "its header gives no size that can be checked before decoding (the "
                       "headers of JPEG, PNG, BMP and PNM images are read, other formats are "
                       "refused)");
  }
  if (!FitsFrameBound(uint64_t(size.width), uint64_t(size.height), 3)) {
    throw ImageRefusal(path, "it declares " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + " pixels, over the frame bound of " +
                                 std::to_string(kMaxFrameSide) + " pixels per side and " +
                                 std::to_string(kMaxFrameBytes) + " bytes of 8-bit BGR");
  }
  cv::Mat image;
  cv::imdecode(bytes, cv::IMREAD_COLOR, &image);
  return image;
}

}  // namespace

ImgFrameStream::ImgFrameStream(double scale, const std::string& path) : FrameStream(scale) {
  std::cout << "Creata ImgFrameStream(path = " << path << ")\n";
  frame = LoadBoundedImage(path);
  CHECK(!frame.empty());
  CHECK(scale > 0) << "scale of \"" << path << "\" must be positive, got " << scale;
  if (!FitsScaled(frame.size(), scale, frame.elemSize())) throw FrameTooLarge(frame.size(), scale);
  cv::resize(frame, scaledFrame, ScaledSize(frame.size(), scale), 0, 0, cv::INTER_LINEAR);
}

bool ImgFrameStream::Next(cv::Mat* out, int64_t* timestamp_ms, bool bAllowScale) {
  (bAllowScale ? scaledFrame : frame).copyTo(*out);
  if (timestamp_ms != nullptr) *timestamp_ms = now();
  return !out->empty();
}

bool ImgFrameStream::reconnect() { return !frame.empty(); }

bool ImgFrameStream::isOpend() { return !frame.empty(); }

}  // namespace tesmo
