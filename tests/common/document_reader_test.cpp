#include "common/document_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/process.h"
#include "tests/temp_dir.h"
#include "tests/thrown_text.h"

namespace {

using tesmo::testing_util::TempDir;
using tesmo::testing_util::ThrownText;
using tesmo::testing_util::waitFor;

// Documents are read unless they nest deeper than the readers allow, whatever their strings and
// comments hold and however many elements they have; deep documents, whatever hides the nesting
// (compression included), and documents too long or endless are refused naming the file.
TEST(OpenDocument, RefusesNestingOnlyWhereItCouldBeDeep) {
  tesmo::testing_util::TempDir dir;
  const auto repeat = [](const std::string& text, int times) {
    std::string out;
    while (times-- > 0) out += text;
    return out;
  };
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::string deep = nested(100000);
  cv::RNG rng(7);
  std::string noise;  // compresses to some 900 kB, thousands of bytes "[", "{" or "<" by chance
  for (int line = 0; line < 30000; ++line) {
    noise += "k" + std::to_string(line) + ": \"";
    for (int i = 0; i < 64; ++i) noise += "0123456789abcdef"[rng.uniform(0, 16)];
    noise += "\"\n";
  }
  // A calibration that keeps the poses of 410 views: thousands of sibling elements in XML.
  cv::FileStorage poses(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  const std::vector<cv::Mat> views(410, cv::Mat::zeros(3, 1, CV_64F));
  poses << "K" << cv::Mat::eye(3, 3, CV_64F) << "rvecs" << views << "tvecs" << views;
  const std::string nests = "it nests ";
  const struct {
    const char* name;  // in the test's directory unless absolute
    std::string text;
    std::string expected;  // "read", or the start of what follows "can't be read: "
  } cases[] = {
      {"key.json", "{\"a\\\": " + deep + "}", nests},
      {"elements.xml",
       "<?xml version=\"1.0\"?>\n<opencv_storage>" + repeat("<a>", 100000) + "1" +
           repeat("</a>", 100000) + "</opencv_storage>\n",
       nests},
      {"deep.yml.gz", "%YAML:1.0\nx: " + deep + "\n", nests},
      {"dashes.yml", "%YAML:1.0\nx:\n  " + repeat("- ", 100000) + "1\n", nests},
      {"over.yml", "%YAML:1.0\nx: " + nested(4096) + "\n",
       nests + "4097 levels deep, more than 4096"},
      {"counted.yml", "%YAML:1.0\nx: " + nested(2000000) + "\n", "it may nest 2000000 levels"},
      {"/dev/zero", "", "it is longer than 64 MiB"},
      {"long.yml.gz", "%YAML:1.0\n#" + std::string(65 << 20, ' ') + "\n", "it is longer than"},
      {"limit.yml", "%YAML:1.0\nx: " + nested(4095) + "\n", "read"},
      {"poses.xml", poses.releaseAndGetString(), "read"},
      {"comments.yml", "%YAML:1.0\n" + repeat("# row 7: [ab] <cd> {e} [f]\n", 1500) + "a: 1\n",
       "read"},
      {"strings.json", "{\"a\": [" + repeat("\"[{<[{<\", ", 1000) + "\"\"]}", "read"},
      {"points.yml", "%YAML:1.0\npoints: [" + repeat("[1, 2], ", 3000) + "[1, 2]]\n", "read"},
      {"noise.yml.gz", "%YAML:1.0\n" + noise, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name[0] == '/' ? c.name : dir / c.name;
    const bool bGzip = std::string(c.name).find(".gz") != std::string::npos;
    if (!c.text.empty()) {
      gzFile out = gzopen(path.c_str(), bGzip ? "wb" : "wbT");  // T: written as it stands
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(gzwrite(out, c.text.data(), static_cast<unsigned>(c.text.size())),
                static_cast<int>(c.text.size()));
      gzclose(out);
    }
    cv::FileStorage fs;
    std::string got;
    try {
      got = tesmo::openDocument(fs, path) && !fs.root().empty() ? "read" : "not read";
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    const std::string refused = "File \"" + path + "\" can't be read: ";
    if (got.rfind(refused, 0) == 0) got = got.substr(refused.size());
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
}

// `text` gzip-compressed at `level` (0: stored blocks, where the text stands legible).
std::string Gzip(const std::string& text, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What openDocument says of `path`: "read", or what follows "can't be read: " in its refusal.
std::string Opened(const std::string& path) {
  cv::FileStorage fs;
  bool bRead = false;
  std::string refusal;
  try {
    refusal = ThrownText([&] { bRead = tesmo::openDocument(fs, path); });
  } catch (const cv::Exception& e) {
    return e.what();
  }
  const std::string prefix = "File \"" + path + "\" can't be read: ";
  if (refusal.empty()) return bRead && !fs.root().empty() ? "read" : "not read";
  return refusal.rfind(prefix, 0) == 0 ? refusal.substr(prefix.size()) : refusal;
}

// A document written as `bytes` into the test's directory under `name`; what Opened says of it.
struct DocumentCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

void ExpectOpened(const TempDir& dir, const std::vector<DocumentCase>& cases) {
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    EXPECT_EQ(Opened(dir / c.name), c.expected);
  }
}

void OnSignal(int) {}

// A signal whose handler is installed without SA_RESTART (as a caller that ends its start-up on
// Ctrl-C installs one) ends a blocked open or read of a FIFO at once: the document fails, named,
// and is not opened again behind the caller's back.
TEST(OpenDocument, InterruptedOpenOrReadFailsNamingTheFile) {
  TempDir dir;
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const struct {
    const char* name;
    bool bWriter;  // a writer holds the FIFO open and writes nothing: the read blocks
    std::string expected;
  } cases[] = {
      {"nobody.yml", false, "interrupted while opening it"},
      {"silent.yml", true, "interrupted while reading it"},
      {"silent.yml.gz", true, "interrupted while reading it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int writer = c.bWriter ? ::open(path.c_str(), O_RDWR) : -1;
    std::atomic<bool> bDone{false};
    std::string got;
    std::thread reader([&] {
      got = Opened(path);
      bDone = true;
    });
    // Until the reader has failed: a signal that comes before it blocks changes nothing.
    const auto interrupted = [&] {
      pthread_kill(reader.native_handle(), SIGUSR1);
      return bDone.load();
    };
    EXPECT_TRUE(waitFor(interrupted, std::chrono::seconds(10)));
    if (!bDone) ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK));  // lets a blocked open end
    if (writer >= 0) ::close(writer);
    reader.join();
    EXPECT_EQ(got, c.expected);
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// A document is refused naming the file when it is empty, when its compressed data does not end
// as it should (gzread takes a cut stream for a clean end), or when it holds as a number an
// integer that fits no int (OpenCV's parsers keep it modulo 2^32): the refusal names its line and
// key. Digits in strings and comments, and documents of OpenCV's own writers, are read.
TEST(OpenDocument, RefusesEmptyCutShortAndWideIntegers) {
  TempDir dir;
  const std::string yaml = "%YAML:1.0\n---\n";
  const std::string intrinsics =
      yaml +
      "K: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 500., 0., 480., 0., "
      "500., 32., 0., 0., 1. ]\nframe_width: 960\nframe_height: 640\nmodel: pinhole\n";
  const std::string stored = Gzip(intrinsics, 0), deflated = Gzip(intrinsics, 9);
  const std::string height = "frame_height: 64";
  std::string corrupt = deflated;
  corrupt[corrupt.size() - 6] ^= 0x55;  // in its checksum
  const std::string cut = "its compressed data is cut short (unexpected end of file)";
  ExpectOpened(dir, {
      {"empty.yml", "", "it is empty"},
      {"empty.yml.gz", Gzip("", 9), "it is empty"},
      {"height.yml.gz", stored.substr(0, stored.find(height) + height.size()), cut},
      {"half.yml.gz", deflated.substr(0, deflated.size() / 2), cut},
      {"trailer.yml.gz", deflated.substr(0, deflated.size() - 3), cut},
      {"corrupt.yml.gz", corrupt, "incorrect data check"},
      {"whole.yml.gz", stored, "read"},
      {"view.yml",
       yaml + "tesmo_gen:\n  - name: a\n  - name: b\n    view_size: [ 4294967996, 900 ]\n",
       "the number 4294967996 (line 6, key \"view_size\" in \"tesmo_gen/1\") does not fit"},
      {"width.xml",
       "<?xml version=\"1.0\"?>\n<opencv_storage>\n<frame_width>4294968256</frame_width>\n"
       "</opencv_storage>\n",
       "the number 4294968256 (line 3, key \"frame_width\") does not fit"},
      {"data.json",
       "{\n \"K\": { \"rows\": 1, \"cols\": 2, \"dt\": \"i\",\n  \"data\": [1, -2147483649] }\n}\n",
       "the number -2147483649 (line 3, key \"data\" in \"K\") does not fit"},
      {"points.yml", yaml + "points: [[1, 2], [3, [4, 0x80000000]]]\n",
       "the number 0x80000000 (line 3, key \"points\") does not fit"},
      {"saturated.yml", yaml + "dev: 99999999999999999999\n",
       "the number 99999999999999999999 (line 3) does not fit"},
      {"fits.yml",
       yaml + "# serial 12345678901\nlimits: [2147483647, -2147483648, 0x7fffffff]\n"
              "real: 12345678901.5\nnote: \"/rec/20240101123456 99999999999999999999\"\ndev: -1\n",
       "read"},
  });
  // A calibration as OpenCV's writers make it, with the views of its extras, in every format.
  cv::Mat views(410, 6, CV_64F), points(410, 54, CV_32FC2), ints(1000, 100, CV_32S);
  cv::randu(views, -3, 3);
  cv::randu(points, 0, 960);
  cv::randu(ints, INT_MIN, INT_MAX);
  for (const char* name : {"calib.yml.gz", "calib.xml", "calib.json", "calib.xml.gz"}) {
    SCOPED_TRACE(name);
    cv::FileStorage out(dir / name, cv::FileStorage::WRITE);
    out << "camera_matrix" << cv::Mat::eye(3, 3, CV_64F) << "image_width" << 960
        << "extrinsic_parameters" << views << "image_points" << points << "ints" << ints << "limits"
        << std::vector<int>{INT_MAX, INT_MIN};
    out.release();
    EXPECT_EQ(Opened(dir / name), "read");
  }
}

// Guards parsing what OpenCV's reader never returns from or crashes on (a "-" where it looks for
// the next YAML document, base64 nodes, XML cut after "="), and refusing the documents beside them.
TEST(OpenDocument, RefusesWhatTrapsOpenCVsReader) {
  TempDir dir;
  const std::string ends = "a document ends on line ";
  const std::string past = " (indented less than its first line, or at \"...\"), and OpenCV's "
                           "reader never gets past the \"-\" on line ";
  const std::string next = " that follows, where only \"---\" may begin the next document";
  const std::string base64 = "), which OpenCV's reader may never finish and this system does "
                             "not write";
  const std::string xml = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
  ExpectOpened(dir, {
      {"issue.yml", "%YAML:1.0\n  a: 3\n n---\nc", ends + "3" + past + "3" + next},
      {"ended.yml", "%YAML:1.0\na: 1\n...\n# after\n -\n", ends + "3" + past + "5" + next},
      {"second.yml", "%YAML:1.0\na: 1\n...\n---\n  b: 2\nxyz\n- 3\n",
       ends + "6" + past + "7" + next},
      {"cut.xml", xml + "<K type_id= \n",
       "it ends after an attribute's \"=\" (line 3), where OpenCV's reader would crash"},
      {"binary.yml", "%YAML:1.0\na: !!binary |\n  AAAAAAAAAADofhea7wtdwWbUmdSTZsvd\n",
       "it holds a base64 node (!!binary, line 2" + base64},
      {"binary.json", "{\n  \"a\": \"$base64$AAAAAAAAAAC/ALPPjtE6vxKaMJetlrRC1tG970hQ\"\n}",
       "it holds a base64 node (\"$base64$, line 2" + base64},
      {"binary.xml", xml + "<a type_id = 'binary'>AAAAAAAAAAA1KQ==</a></opencv_storage>\n",
       "it holds a base64 node (type_id=\"binary\", line 3" + base64},
      {"stream.yml", "%YAML:1.0\na: 1\n...\n---\nb: [1, 2]\n", "read"},
      {"sequences.yml", "%YAML:1.0\n  - 1\n  - [2, 3]\n  - { c: 4 }\n", "read"},
      {"text.json", "{ \"a\": \" $base64$AAAA\", \"b\": [\"-\", \"---\"] }", "read"},
      {"matrix.xml", xml + "<K type_id=\"opencv-matrix\"><rows>1</rows><cols>1</cols><dt>d</dt>"
                           "<data>1.</data></K>\n</opencv_storage>\n", "read"},
  });
}

// Guards a parse joined without a deadline, and stuck parses piling up beyond kMaxStuckParses; a
// long parse ends by itself later. Last in the file: the threads that loop stay with the process.
TEST(ParseDocument, DeadlineRefusesAndCapsStuckParses) {
  using std::chrono::milliseconds;
  std::string big = "%YAML:1.0\nv: [";
  for (int i = 0; i < 2000000; ++i) big += "1, ";
  big += "1]\n";
  cv::FileStorage fs;
  {
    const tesmo::ScopedParseDeadline deadline(milliseconds(1));
    EXPECT_EQ(ThrownText([&] { tesmo::parseDocument(fs, big, "Body"); }),
              "Body can't be read: its parse has not ended within 1 ms (OpenCV's reader may loop "
              "on it)");
    EXPECT_FALSE(fs.isOpened());
  }
  EXPECT_TRUE(waitFor([] { return tesmo::stuckParses() == 0; }, std::chrono::seconds(60)));
  ASSERT_TRUE(tesmo::parseDocument(fs, big, "Body"));
  EXPECT_EQ(fs["v"].size(), 2000001u);

  TempDir dir;
  // A document ends at the one-byte line "-", over which the reader steps into what the line
  // buffer still holds of the line before; it loops there.
  const std::string loops = dir / "loops.yml";
  std::ofstream(loops) << "%YAML:1.0\n    - 1\n-\n-\n";
  const std::string refused = "File \"" + loops + "\" can't be read: ";
  const tesmo::ScopedParseDeadline deadline(milliseconds(100));
  for (size_t i = 0; i < tesmo::kMaxStuckParses; ++i) {
    EXPECT_EQ(ThrownText([&] { tesmo::openDocument(fs, loops); }),
              refused + "its parse has not ended within 100 ms (OpenCV's reader may loop on it)");
  }
  EXPECT_EQ(tesmo::stuckParses(), tesmo::kMaxStuckParses);
  EXPECT_EQ(ThrownText([&] { tesmo::openDocument(fs, loops); }),
            refused + "8 parses of earlier documents have passed their deadline and still run; "
                      "no more are started");
}

}  // namespace
