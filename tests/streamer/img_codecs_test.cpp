/*
 * Checks the image encoders and decoders (TurboJPEG, OpenCV and the format-only Raw pair), the
 * header size reader `ReadImageSize`, and the encoder and decoder factories. Synthetic images from
 * `TestImage` are encoded and decoded, and the results are judged by size, type, PSNR or exact
 * bytes. Damaged, crafted or oversized streams must be refused. The refusal must come within a
 * time bound, or before any `cv::Mat` buffer over 16 MiB is asked for, which
 * `test::MatAllocationSpy` watches. Factory and encoder errors are compared as the exception text
 * that `ThrownText` captures, and failed checks through death tests.
 */
#include "streamer/img_codecs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "streamer/frame_stream.h"
#include "tests/streamer/image_header_util.h"
#include "tests/thrown_text.h"
#include "tests/yaml.h"

namespace tesmo {
namespace {

using testing_util::Memory;
using testing_util::ThrownText;

// A smooth colour image with some edges, like a camera view.
cv::Mat TestImage(int rows = 480, int cols = 640) {
  // Channel 0 ramps with x and channel 1 with y, so at x = 320 of 640 channel 0 is 320 * 255 / 640
  // = 127; channel 2 stays in 64..191.
  cv::Mat img(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(x * 255 / cols),
                                          static_cast<uint8_t>(y * 255 / rows),
                                          static_cast<uint8_t>((x + y) % 128 + 64));
    }
  }
  // Thickness -1 fills the rectangle, giving hard edges a quarter of the way in on each side, a
  // third of the image wide and tall.
  cv::rectangle(img, cv::Rect(cols / 4, rows / 4, cols / 3, rows / 3), cv::Scalar(20, 200, 30), -1);
  return img;
}

TEST(ImageEncoderJpegTurbo, RoundTripKeepsSizeTypeAndContent) {
  const cv::Mat img = TestImage();
  ImageEncoderJpegTurbo encoder(/*quality=*/90);
  ImageDecoderJpegTurbo decoder;
  EXPECT_EQ(encoder.encoder_format(), JPEG);
  EXPECT_EQ(decoder.decoder_format(), JPEG);
  // Prefilled bytes make the FF D8 check below show that Encode replaces the buffer rather than
  // appending to it.
  std::vector<uint8_t> buf = {1, 2, 3};
  ASSERT_TRUE(encoder.Encode(img, &buf));
  ASSERT_GT(buf.size(), 2u);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xD8);  // a whole JPEG stream, the old content replaced
  cv::Mat out;
  ASSERT_TRUE(decoder.Decode(buf, &out));
  EXPECT_EQ(out.size(), img.size());
  EXPECT_EQ(out.type(), CV_8UC3);
  // A loose bound for a lossy quality-90 round trip; exact pixels are not expected.
  EXPECT_GT(cv::PSNR(img, out), 35.0);

  // The kept output buffer is reused: a second, smaller image is encoded on its own.
  std::vector<uint8_t> small;
  ASSERT_TRUE(encoder.Encode(TestImage(48, 64), &small));
  ASSERT_TRUE(decoder.Decode(small, &out));
  // TestImage takes rows then cols while cv::Size takes width then height, so 48 rows by 64
  // columns reads back as Size(64, 48).
  EXPECT_EQ(out.size(), cv::Size(64, 48));
}

TEST(ImageEncoderJpegTurbo, ConvertsDepthWithSaturationAndEncodesGrey) {
  cv::Mat img16(64, 64, CV_16UC1, cv::Scalar(1000));
  // Columns 0..31 become 100 and the rest stay 1000; converting to 8 bits saturates 1000 to 255
  // and leaves 100 as 100.
  img16(cv::Rect(0, 0, 32, 64)).setTo(100);
  ImageEncoderJpegTurbo encoder(/*quality=*/95);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(encoder.Encode(img16, &buf));
  cv::Mat out;
  ASSERT_TRUE(ImageDecoderJpegTurbo().Decode(buf, &out));
  ASSERT_EQ(out.type(), CV_8UC3);  // grey JPEGs come back as BGR
  // Column 60 lies in the 1000 half, so it reads 255. Column 4 lies in the 100 half, so it reads
  // 100. Any channel will do because a grey source decodes to equal B, G and R.
  EXPECT_NEAR(out.at<cv::Vec3b>(32, 60)[0], 255, 2);
  EXPECT_NEAR(out.at<cv::Vec3b>(32, 4)[1], 100, 2);
}

// Images TurboJPEG cannot compress are refused with an exception, not a failed check.
TEST(ImageEncoderJpegTurbo, ChannelCountsAndShapes) {
  ImageEncoderJpegTurbo encoder(/*quality=*/80);
  std::vector<uint8_t> buf;
  EXPECT_EQ(ThrownText([&] { encoder.Encode(cv::Mat(8, 8, CV_8UC2, cv::Scalar::all(1)), &buf); }),
            "Wrong image channels: 2");
  const int cube[] = {4, 4, 4};
  // An empty Mat, a 3-D Mat and a single row 65501 pixels wide. Only the message prefix is
  // compared, since the rest of the text describes the shape.
  for (const cv::Mat& shape : {cv::Mat(), cv::Mat(3, cube, CV_8UC1), cv::Mat(1, 65501, CV_8UC1)}) {
    EXPECT_EQ(ThrownText([&] { encoder.Encode(shape, &buf); }).rfind("Can't encode a JPEG of ", 0),
              0u);
  }
  // BGRA: the colour comes through, the alpha byte is ignored.
  cv::Mat bgra(32, 32, CV_8UC4, cv::Scalar(200, 100, 30, 7));
  // The alpha value 7 must not move the colour channels beyond the tolerance of 3.
  ASSERT_TRUE(encoder.Encode(bgra, &buf));
  cv::Mat out;
  ASSERT_TRUE(ImageDecoderJpegTurbo().Decode(buf, &out));
  const cv::Vec3b px = out.at<cv::Vec3b>(16, 16);
  EXPECT_NEAR(px[0], 200, 3);
  EXPECT_NEAR(px[1], 100, 3);
  EXPECT_NEAR(px[2], 30, 3);
}

TEST(ImageEncoderJpegTurbo, RegionViewsEncodeLikeTheirCopies) {
  const cv::Mat img = TestImage();
  cv::Mat grey;
  cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
  for (const cv::Mat& whole : {img, grey}) {
    // A 301x200 view at (13, 7) keeps the parent's row step, so its rows are not contiguous; the
    // assertion below makes sure the strided path really runs.
    const cv::Mat view = whole(cv::Rect(13, 7, 301, 200));
    ASSERT_FALSE(view.isContinuous());
    // One encoder encodes both, so identical bytes also show that the first call leaves nothing
    // behind that changes the second.
    ImageEncoderJpegTurbo encoder(/*quality=*/80);
    std::vector<uint8_t> from_view;
    std::vector<uint8_t> from_copy;
    ASSERT_TRUE(encoder.Encode(view, &from_view));
    ASSERT_TRUE(encoder.Encode(view.clone(), &from_copy));
    EXPECT_EQ(from_view, from_copy);
  }
}

TEST(ImageCodecs, TurboJpegAndOpenCVDecodeEachOthersOutput) {
  // A full-HD frame, encoded by each library at the same quality 80, then decoded by the other
  // one.
  const cv::Mat img = TestImage(1080, 1920);
  std::vector<uint8_t> turbo_jpeg;
  std::vector<uint8_t> opencv_jpeg;
  ASSERT_TRUE(ImageEncoderJpegTurbo(80).Encode(img, &turbo_jpeg));
  ASSERT_TRUE(ImageEncoderJpegOpenCV(80).Encode(img, &opencv_jpeg));

  cv::Mat a;
  cv::Mat b;
  ASSERT_TRUE(ImageDecoderJpegOpenCV().Decode(turbo_jpeg, &a));
  ASSERT_TRUE(ImageDecoderJpegTurbo().Decode(opencv_jpeg, &b));
  EXPECT_EQ(a.size(), img.size());
  EXPECT_EQ(b.size(), img.size());
  EXPECT_GT(cv::PSNR(img, a), 33.0);
  EXPECT_GT(cv::PSNR(img, b), 33.0);

  // Both decoders read one stream to nearly the same pixels (each uses its own IDCT).
  cv::Mat c;
  ASSERT_TRUE(ImageDecoderJpegTurbo().Decode(turbo_jpeg, &c));
  // Two decoders of the same stream must agree more closely (40 dB) than either agrees with the
  // original (33 dB).
  EXPECT_GT(cv::PSNR(a, c), 40.0);
}

// A progressive grey JPEG of 8000 x 8000 whose `scans` AC scans hold no coded data: each one
// costs the decoder a pass over the whole image, for 9 bytes of input.
std::vector<uint8_t> ScanFloodJpeg(int scans) {
  std::vector<uint8_t> out = {0xFF, 0xD8};
  // Writes a marker segment whose length field counts itself: a 65-byte body gets length 67.
  const auto segment = [&out](uint8_t marker, std::vector<uint8_t> body) {
    const size_t n = body.size() + 2;
    out.insert(out.end(), {0xFF, marker, uint8_t(n >> 8), uint8_t(n & 0xFF)});
    out.insert(out.end(), body.begin(), body.end());
  };
  // The DQT body is a table id byte followed by 64 entries. The DHT body is 18 bytes: one class/id
  // byte, 16 code-length counts and one symbol.
  std::vector<uint8_t> dqt(65, 1), dht(18, 0);
  dqt[0] = 0;
  dht[1] = 1;  // one 1-bit code, in DC table 0 and then in AC table 0
  segment(0xDB, dqt);
  // 0x1F40 is 8000, given as height and then width.
  segment(0xC2, {8, 0x1F, 0x40, 0x1F, 0x40, 1, 1, 0x11, 0});  // 8000 x 8000, one component
  segment(0xC4, dht);
  // Turns the same table body into AC table 0 before writing it a second time.
  dht[0] = 0x10;
  segment(0xC4, dht);
  // Runs scans + 1 times. Pass 0 is the DC scan over coefficient 0, and every later pass covers
  // coefficients 1..63. Each scan is followed by a single zero byte of entropy data.
  for (int i = 0; i <= scans; ++i) {  // the DC scan, then the AC scans
    const uint8_t last = i == 0 ? 0 : 63;
    segment(0xDA, {1, 1, 0x00, uint8_t(i == 0 ? 0 : 1), last, 0});
    out.push_back(0);
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(ImageCodecs, UndecodableDataIsRefused) {
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(ImageEncoderJpegTurbo(80).Encode(TestImage(), &jpeg));
  // Half of a valid stream, its first 200 bytes, 5000 random bytes, nothing at all, and 6000 empty
  // AC scans.
  const std::vector<uint8_t> truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  const std::vector<uint8_t> header_only(jpeg.begin(), jpeg.begin() + 200);
  std::vector<uint8_t> noise_bytes(5000);
  cv::randu(noise_bytes, 0, 256);
  const std::vector<uint8_t> noise = noise_bytes;
  const std::vector<uint8_t> empty;
  const std::vector<uint8_t> scan_flood = ScanFloodJpeg(6000);
  for (const auto* data : {&truncated, &header_only, &noise, &empty, &scan_flood}) {
    cv::Mat out;
    const auto t0 = std::chrono::steady_clock::now();
    // The time bound below catches a decoder that makes a full pass over 8000x8000 pixels for each
    // of the 6000 scans.
    EXPECT_FALSE(ImageDecoderJpegTurbo().Decode(*data, &out)) << data->size() << " bytes";
    // A stream the decoder warns about is given up at the first warning, not decoded to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << data->size();
  }
  // imdecode accepts a truncated stream (grey fill), so only garbage is refused by it.
  for (const auto* data : {&noise, &empty}) {
    cv::Mat out;
    EXPECT_FALSE(ImageDecoderJpegOpenCV().Decode(*data, &out)) << data->size() << " bytes";
  }
}

// Guards size readers that disagree with OpenCV's decoder (libjpeg skips stray bytes and takes
// sampling factors that TurboJPEG's header reader refuses) or give a size for what they cannot
// read.
TEST(ReadImageSize, AgreesWithTheDecoderOrRefuses) {
  const cv::Mat image = TestImage(7, 13);
  // Encodes the shared 13x7 image with optional imwrite parameters, such as progressive JPEG.
  const auto encoded = [&](const std::string& ext, std::vector<int> params = {}) {
    std::vector<uint8_t> b;
    cv::imencode(ext, image, b, params);
    return b;
  };
  const auto bytes = [](const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  const std::vector<uint8_t> jpeg = encoded(".jpg");
  std::vector<uint8_t> junk_jpeg = jpeg;  // stray bytes before DQT
  // Size readers must skip these bytes as libjpeg does and still report 13x7.
  junk_jpeg.insert(junk_jpeg.begin() + 20, {0x12, 0xFF, 0x00, 0x34});
  std::vector<uint8_t> top_down_bmp = encoded(".bmp");
  const int32_t minus7 = -7;
  // Offset 22 holds the BMP height. A negative height marks top-down rows, and the reader must
  // report 7, not -7.
  std::memcpy(&top_down_bmp[22], &minus7, 4);
  // Comments run from # to the end of the line, and tabs and newlines also separate tokens: width
  // 13, height 7, maxval 255, then the raw pixels.
  std::vector<uint8_t> pnm = bytes("P6 # size\n13#\n 7\t255\n");
  pnm.insert(pnm.end(), image.datastart, image.dataend);
  std::vector<uint8_t> sos_first = jpeg;
  // A scan marker placed straight after SOI means a scan comes before any frame header, so no size
  // can be trusted.
  sos_first.insert(sos_first.begin() + 2, {0xFF, 0xDA, 0x00, 0x02});
  std::vector<uint8_t> png_text_first = encoded(".png");
  // Renames the first chunk, at offset 12, from IHDR to tEXt.
  std::copy_n("tEXt", 4, png_text_first.begin() + 12);
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    cv::Size size;  // 0x0: refused
  } rows[] = {
      {"jpeg", jpeg, {13, 7}},
      {"progressive jpeg", encoded(".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), {13, 7}},
      {"jpeg with stray bytes", junk_jpeg, {13, 7}},
      {"jpeg sampled 3x1", test::DeclaringSize(".jpg", {13, 7}, /*bOddSampling=*/true), {13, 7}},
      {"png", encoded(".png"), {13, 7}},
      {"bmp", encoded(".bmp"), {13, 7}},
      {"top-down bmp", top_down_bmp, {13, 7}},
      {"ppm with comments", pnm, {13, 7}},
      {"tiff", encoded(".tiff"), {}},
      {"jpeg cut before its frame header", {jpeg.begin(), jpeg.begin() + 30}, {}},
      {"jpeg scan before its frame header", sos_first, {}},
      {"png whose first chunk is not IHDR", png_text_first, {}},
      {"pnm cut after its width", bytes("P6 13 "), {}},
      {"pnm with a letter in its header", bytes("P6 13 x7 255\n"), {}},
      {"pnm width beyond int", bytes("P5 2147483648 7 255\n"), {}},
  };
  for (const auto& row : rows) {
    cv::Size size;
    // For a refused row only the false return is checked; the size output is ignored.
    EXPECT_EQ(ReadImageSize(row.data, &size), !row.size.empty()) << row.name;
    if (row.size.empty()) continue;
    EXPECT_EQ(size, row.size) << row.name;
    // An accepted size must also be what OpenCV's own decoder produces, so the reader and the
    // decoder cannot disagree.
    EXPECT_EQ(cv::imdecode(row.data, cv::IMREAD_COLOR).size(), row.size) << row.name;
  }
}

// Guards a decoder that asks for the pixels of the size a stream declares before refusing it,
// and an OpenCV decoder that decodes what is no JPEG (the PNG).
TEST(ImageCodecs, DeclaredSizeOverTheBoundIsRefusedBeforeAllocating) {
  // 16 << 20 is 16777216 bytes. A 30000x30000 BGR image would need 2.7e9.
  const size_t kLimit = size_t(16) << 20;
  for (const std::vector<uint8_t>& data :
       {test::DeclaringSize(".jpg", {30000, 30000}),
        test::DeclaringSize(".jpg", {28000, 28000}, /*bOddSampling=*/true),
        test::DeclaringSize(".png", {8, 8})}) {
    // A fresh spy for each input, so that largest() reflects this input alone.
    const test::MatAllocationSpy spy(kLimit);
    cv::Mat out;
    // The PNG checks that the OpenCV JPEG decoder refuses a valid image that is no JPEG.
    EXPECT_FALSE(ImageDecoderJpegOpenCV().Decode(data, &out)) << data.size() << " bytes";
    EXPECT_FALSE(ImageDecoderJpegTurbo().Decode(data, &out)) << data.size() << " bytes";
    EXPECT_LE(spy.largest(), kLimit) << data.size() << " bytes";
  }
}

TEST(ImageCodecs, JpegWiderThanTheFrameBoundIsRefusedBeforeDecoding) {
  std::vector<uint8_t> wide;
  ASSERT_TRUE(ImageEncoderJpegTurbo(80).Encode(
      cv::Mat(8, kMaxFrameSide + 1, CV_8UC3, cv::Scalar::all(90)), &wide));
  cv::Mat out;
  EXPECT_FALSE(ImageDecoderJpegTurbo().Decode(wide, &out));
  EXPECT_FALSE(ImageDecoderJpegOpenCV().Decode(wide, &out));
}

TEST(ImageCodecs, RawVariantsOnlyCarryTheFormat) {
  ImageEncoderRaw encoder;
  ImageDecoderRaw decoder;
  EXPECT_EQ(encoder.encoder_format(), Raw);
  EXPECT_EQ(decoder.decoder_format(), Raw);
  std::vector<uint8_t> buf = {9, 8, 7};
  // Raw encodes nothing: it returns false and leaves the caller's bytes as they were.
  EXPECT_FALSE(encoder.Encode(TestImage(), &buf));
  EXPECT_EQ(buf, (std::vector<uint8_t>{9, 8, 7}));
  cv::Mat out;
  EXPECT_FALSE(decoder.Decode(buf, &out));
  EXPECT_TRUE(out.empty());
  // In this build, constructing the NvMedia encoder throws.
  EXPECT_EQ(ThrownText([] { ImageEncoderJpegNvMedia encoder(80); }), "Build with NvMedia");
}

TEST(ImageEncoderFactory, StringForm) {
  // Options are comma-separated key=value pairs; an empty string takes the defaults.
  auto opencv = ImageEncoder::Create("jpeg", "type=opencv_wrapper,quality=95");
  ASSERT_TRUE(dynamic_cast<ImageEncoderJpegOpenCV*>(opencv.get()));
  auto turbo = ImageEncoder::Create("jpeg", "");
  ASSERT_TRUE(dynamic_cast<ImageEncoderJpegTurbo*>(turbo.get()));
  EXPECT_TRUE(dynamic_cast<ImageEncoderRaw*>(ImageEncoder::Create("raw", "").get()));

  // The quality option reaches the encoder: same bytes as an encoder built with it directly.
  const cv::Mat img = TestImage();
  std::vector<uint8_t> via_factory;
  std::vector<uint8_t> direct;
  ASSERT_TRUE(opencv->Encode(img, &via_factory));
  ASSERT_TRUE(ImageEncoderJpegOpenCV(95).Encode(img, &direct));
  EXPECT_EQ(via_factory, direct);
  ASSERT_TRUE(turbo->Encode(img, &via_factory));
  // The default turbo encoder must produce the same bytes as quality 80.
  ASSERT_TRUE(ImageEncoderJpegTurbo(80).Encode(img, &direct));
  EXPECT_EQ(via_factory, direct);

  EXPECT_EQ(ThrownText([] { ImageEncoder::Create("png", ""); }), "Unknown encoder type: png");
  EXPECT_EQ(ThrownText([] { ImageEncoder::Create("jpeg", "type=gpu"); }),
            "Unknown jpeg encoder type: gpu");
  EXPECT_EQ(ThrownText([] { ImageEncoder::Create("jpeg", "type=nvmedia_jpeg"); }),
            "Build with NvMedia");
  // A non-numeric quality surfaces as std::invalid_argument.
  EXPECT_THROW(ImageEncoder::Create("jpeg", "quality=high"), std::invalid_argument);
  // A quality beyond int is out of 1..100 like any other, not a std::out_of_range from stoi.
  EXPECT_EQ(ThrownText([] { ImageEncoder::Create("jpeg", "quality=-99999999999"); }),
            "Option \"quality\" of a jpeg encoder must be an integer in 1..100, got -99999999999");
}

TEST(ImageEncoderFactory, NodeForm) {
  const cv::Mat img = TestImage();
  std::vector<uint8_t> via_factory;
  std::vector<uint8_t> direct;
  // A real quality is not an integer: 80 stays.
  cv::FileStorage fs = Memory("enc: { type: turbo_jpeg, quality: 90.5 }\n"
                              "ocv: { type: opencv_jpeg, quality: 60 }\n"
                              "raw: { type: raw }\nnv: { type: nvmedia_jpeg }\n"
                              "bad: { type: webp }\n");
  // 90.5 is not an integer, so the node falls back to quality 80, as the comparison shows.
  auto turbo = ImageEncoder::Create(fs["enc"]);
  ASSERT_TRUE(dynamic_cast<ImageEncoderJpegTurbo*>(turbo.get()));
  ASSERT_TRUE(turbo->Encode(img, &via_factory));
  ASSERT_TRUE(ImageEncoderJpegTurbo(80).Encode(img, &direct));
  EXPECT_EQ(via_factory, direct);
  auto ocv = ImageEncoder::Create(fs["ocv"]);
  ASSERT_TRUE(ocv->Encode(img, &via_factory));
  ASSERT_TRUE(ImageEncoderJpegOpenCV(60).Encode(img, &direct));
  EXPECT_EQ(via_factory, direct);
  EXPECT_TRUE(dynamic_cast<ImageEncoderRaw*>(ImageEncoder::Create(fs["raw"]).get()));
  EXPECT_EQ(ThrownText([&] { ImageEncoder::Create(fs["nv"]); }), "Build with NvMedia");
  EXPECT_EQ(ThrownText([&] { ImageEncoder::Create(fs["bad"]); }), "Unknown encoder type: webp");
  // A missing node has no string "type", which is a failed check rather than an exception.
  EXPECT_DEATH(ImageEncoder::Create(fs["missing"]), "Check failed: node\\[\"type\"\\].isString\\(\\) ");
}

TEST(ImageDecoderFactory, BothForms) {
  EXPECT_TRUE(dynamic_cast<ImageDecoderJpegTurbo*>(ImageDecoder::Create("jpeg", "").get()));
  EXPECT_TRUE(dynamic_cast<ImageDecoderJpegOpenCV*>(
      ImageDecoder::Create("jpeg", "type=opencv_wrapper").get()));
  EXPECT_TRUE(dynamic_cast<ImageDecoderRaw*>(ImageDecoder::Create("raw", "").get()));
  // The message is compared verbatim, trailing space and newline included.
  EXPECT_EQ(ThrownText([] { ImageDecoder::Create("jpeg", "type=nvmedia_jpeg"); }),
            "nvmedia_jpeg not support now \n");
  EXPECT_EQ(ThrownText([] { ImageDecoder::Create("jpeg", "type=gpu"); }),
            "Unknown jpeg decoder type: gpu");
  EXPECT_EQ(ThrownText([] { ImageDecoder::Create("bmp", ""); }), "Unknown decoder type: bmp");

  // Each key a..e selects one decoder type, including the unsupported nvmedia_jpeg and the unknown
  // x.
  cv::FileStorage fs = Memory("a: { type: turbo_jpeg }\nb: { type: opencv_jpeg }\n"
                              "c: { type: raw }\nd: { type: nvmedia_jpeg }\ne: { type: x }\n");
  EXPECT_TRUE(dynamic_cast<ImageDecoderJpegTurbo*>(ImageDecoder::Create(fs["a"]).get()));
  EXPECT_TRUE(dynamic_cast<ImageDecoderJpegOpenCV*>(ImageDecoder::Create(fs["b"]).get()));
  EXPECT_TRUE(dynamic_cast<ImageDecoderRaw*>(ImageDecoder::Create(fs["c"]).get()));
  EXPECT_EQ(ThrownText([&] { ImageDecoder::Create(fs["d"]); }), "nvmedia_jpeg not support now \n");
  EXPECT_EQ(ThrownText([&] { ImageDecoder::Create(fs["e"]); }), "Unknown decoder type: x");
}

}  // namespace
}  // namespace tesmo
