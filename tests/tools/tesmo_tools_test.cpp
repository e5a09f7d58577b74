// The application's parts in this process, on the two-camera scene of tests/tools/demo_scene.h:
// TesmoStream (sink selection, the hand-over of published images to waiters, the constructor's
// fatal checks), the timer, and TesmoApp ticked by the test thread (the intensity-correction
// timer, the frame capture and the correction run, with the stand-in script
// tests/tools/scripts/I_calibrate.py run by the application through python3).

#include "tools/private/tesmo_tools.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iomanip>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "generator/tesmo_view_cpu.h"
#include "generator/utils.h"
#include "streamer/util.h"
#include "tests/process.h"
#include "tests/scoped_env.h"
#include "tests/source_path.h"
#include "tests/streamer/transport_test_util.h"
#include "tests/tools/demo_scene.h"
#include "tests/yaml.h"

namespace {

namespace fs = boost::filesystem;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using tesmo::testing_util::Memory;
using tesmo::testing_util::readFile;
using tesmo::testing_util::ScopedEnv;
using tesmo::testing_util::TempDir;
using tesmo::testing_util::waitFor;

// ---- TesmoStream --------------------------------------------------------------------------

class TesmoStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    tesmo::test::SceneSetup setup;
    setup.dir = dir.str();
    setup.views.push_back({"a_view", {-3.5f, 1.5f, -0.5f, -1.5f}, cv::Size(64, 48), true, ""});
    tesmo::test::writeScene(setup, dir / "config.yml");
    config.open(dir / "config.yml", cv::FileStorage::READ);
    ASSERT_TRUE(config.isOpened());
    tesmo::readCameras(config, /*ReadExtrinsics=*/true, cameras);
  }

  // A view node parsed from YAML text (one map).
  cv::FileNode parse(const std::string& yaml) {
    docs.push_back(Memory(yaml));
    return docs.back()["view"];
  }

  std::string prefix(const std::string& name) const { return dir / name; }

  const TempDir dir{"tesmo-stream"};
  cv::FileStorage config;
  std::vector<tesmo::Camera> cameras;
  std::vector<cv::FileStorage> docs;
};

TEST_F(TesmoStreamTest, BuildsOnlyEnabledSinksFromTheViewNode) {
  const cv::FileNode node = parse(
      "view:\n  name: v\n  mode: top_view\n  view_size: [64, 48]\n  video_writes:\n"
      "    - { type: frame_sequence, prefix: '" + prefix("first") + "' }\n"
      "    - { type: frame_sequence, prefix: '" + prefix("second") + "', enabled: false }\n"
      "    - 5\n"
      "    - { type: frame_sequence, prefix: '" + prefix("third") + "' }\n");
  TesmoStream stream(cameras, node, cv::FileNode(), CPU);
  ASSERT_EQ(stream.videoWrites.size(), 2u);
  EXPECT_EQ(stream.getOutputImg().size(), cv::Size(64, 48));
  EXPECT_EQ(stream.getOutputImg().type(), CV_8UC3);
  stream.compute();
  stream.publish(/*timestampMs=*/1);
  EXPECT_TRUE(fs::exists(prefix("first") + "-0000000.png"));
  EXPECT_FALSE(fs::exists(prefix("second") + "-0000000.png"));
  EXPECT_TRUE(fs::exists(prefix("third") + "-0000000.png"));

  const cv::FileNode off = parse(
      "view:\n  name: v\n  video_writes: { type: frame_sequence, prefix: x, enabled: 0 }\n");
  EXPECT_TRUE(TesmoStream(cameras, off, cv::FileNode(), CPU).videoWrites.empty());
}

TEST_F(TesmoStreamTest, UserEntryReplacesTheParameterNode) {
  const cv::FileNode node = parse("view:\n  name: v\n  mode: top_view\n  view_size: [64, 48]\n");
  const cv::FileNode user = parse("view:\n  name: v\n  scale_factor: 0.5\n");
  TesmoStream stream(cameras, node, user, CPU);
  const auto& params = stream.gen->getParams();
  // The entry's key, and the defaults for everything it leaves out.
  EXPECT_EQ(params.mode, tesmo::TesmoViewGenerator::VirtualCamera);
  EXPECT_EQ(params.viewSize, cv::Size(1024, 1024));
  EXPECT_EQ(stream.getOutputImg().size(), cv::Size(512, 512));
}

TEST_F(TesmoStreamTest, EachPublishedImageGoesToOneWaiter) {
  const cv::FileNode node = parse("view:\n  name: v\n  mode: top_view\n  view_size: [64, 48]\n");
  TesmoStream stream(cameras, node, cv::FileNode(), CPU);
  stream.compute();

  cv::Mat img;
  EXPECT_FALSE(stream.waitImage(img, 20));
  EXPECT_TRUE(img.empty());

  stream.getOutputImg().setTo(cv::Scalar(1, 2, 3));
  stream.publish(/*timestampMs=*/1);
  ASSERT_TRUE(stream.waitImage(img, 20));
  EXPECT_EQ(cv::norm(img, stream.getOutputImg(), cv::NORM_INF), 0.0);
  EXPECT_NE(img.data, stream.getOutputImg().data);  // a copy
  EXPECT_FALSE(stream.waitImage(img, 20));

  // A waiter gets the next published image whether it waits before the publish (woken) or
  // comes after it (the ready flag is still set).
  bool bGot = false;
  cv::Mat waited;
  std::thread waiter([&] { bGot = stream.waitImage(waited, 10000); });
  stream.publish(/*timestampMs=*/2);
  waiter.join();
  EXPECT_TRUE(bGot);
  EXPECT_EQ(waited.size(), cv::Size(64, 48));
}

TEST_F(TesmoStreamTest, WaitersWithTheirOwnNumberEachGetEveryImage) {
  const cv::FileNode node = parse("view:\n  name: v\n  mode: top_view\n  view_size: [64, 48]\n");
  TesmoStream stream(cameras, node, cv::FileNode(), CPU);
  stream.compute();
  uint64_t last[2] = {0, 0};
  cv::Mat img[2];
  EXPECT_FALSE(stream.waitImage(img[0], 20, &last[0]));
  // Nobody watches: nothing is copied for waiters to come.
  stream.publish(/*timestampMs=*/0);
  EXPECT_FALSE(stream.waitImage(img[0], 0, &last[0]));

  // While a viewer watches, every image is kept for it. Two waiters blocked before the publish
  // both wake with its image.
  auto viewer = std::make_unique<TesmoStream::Viewer>(stream);
  bool bGot[2] = {false, false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] { bGot[i] = stream.waitImage(img[i], 10000, &last[i]); });
  }
  stream.publish(/*timestampMs=*/1);
  for (auto& waiter : waiters) waiter.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(bGot[i]);
    EXPECT_EQ(last[i], 2u);
    EXPECT_EQ(img[i].size(), cv::Size(64, 48));
  }
  // Nothing newer than a waiter's last: a time-out.
  EXPECT_FALSE(stream.waitImage(img[0], 20, &last[0]));
  // One that comes back after two publishes gets the newest at once, as published: the image
  // that the main thread draws into next is another one.
  stream.publish(/*timestampMs=*/2);
  stream.getOutputImg().setTo(cv::Scalar(9, 9, 9));
  stream.publish(/*timestampMs=*/3);
  stream.getOutputImg().setTo(cv::Scalar(7, 7, 7));
  ASSERT_TRUE(stream.waitImage(img[1], 0, &last[1]));
  EXPECT_EQ(last[1], 4u);
  EXPECT_EQ(cv::norm(img[1], cv::NORM_INF), 9.0);
  // Waiting without taking: the newest number, or the caller's own after a time-out.
  EXPECT_EQ(stream.waitNewerImage(/*lastImage=*/2, 20), 4u);
  EXPECT_EQ(stream.waitNewerImage(/*lastImage=*/4, 20), 4u);
  // The last viewer gone, the copy goes too: a newcomer waits for the next image.
  viewer.reset();
  uint64_t newcomer = 0;
  EXPECT_FALSE(stream.waitImage(img[0], 0, &newcomer));
}

TEST_F(TesmoStreamTest, ConstructorChecksNameEntryAndPlatform) {
  const cv::FileNode noName = parse("view:\n  mode: top_view\n");
  EXPECT_DEATH(TesmoStream(cameras, noName, cv::FileNode(), CPU), "Check failed: !name.empty\\(\\) ");
  const cv::FileNode node = parse("view:\n  name: v\n");
  const cv::FileNode other = parse("view:\n  name: w\n");
  EXPECT_DEATH(TesmoStream(cameras, node, other, CPU),
               "Check failed: name == userNode\\[\"name\"\\].string\\(\\) ");
  // 3 is within the values that Platform may hold (its enumerators need two bits), not one of them.
  EXPECT_DEATH(TesmoStream(cameras, node, cv::FileNode(), static_cast<Platform>(3)),
               "Check failed: 0 ");
  // Each platform builds its own variant.
  const auto gen = [&](Platform p) { return TesmoStream(cameras, node, cv::FileNode(), p).gen; };
  EXPECT_NE(std::dynamic_pointer_cast<tesmo::TesmoViewGeneratorCpu>(gen(CPU)), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<tesmo::TesmoViewGeneratorCuda>(gen(CUDA)), nullptr);
}

TEST(GetPlatform, ExactWordsOnly) {
  EXPECT_EQ(getPlatform("cpu"), CPU);
  EXPECT_EQ(getPlatform("opencl"), OPENCL);
  EXPECT_EQ(getPlatform("cuda"), CUDA);
  try {
    getPlatform("CPU");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Platform \"CPU\" not support");
  }
}

// ---- Timer and TesmoApp -------------------------------------------------------------------

// The application with its pending capture request in reach.
class ProbeApp : public TesmoApp {
 public:
  using TesmoApp::TesmoApp;
  bool captureWaits() {
    std::lock_guard<std::mutex> lock(frameBufsPromiseMutex);
    return frameBufsPromise != nullptr && !frameBufsPromise->bSet;
  }
};

class TesmoAppTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir / name; }

  // The two-camera scene with one view, snapshots in dir/snap and, when `linearRegress` is not
  // empty, that YAML text as the "linear_regress" section.
  std::string writeConfig(const std::string& linearRegress) {
    tesmo::test::SceneSetup setup;
    setup.dir = dir.str();
    setup.userSettings = path("user.yml");
    setup.views.push_back({"a_view", {-3.5f, 1.5f, 3.5f, -1.5f}, cv::Size(96, 48), true, ""});
    const std::string config = path("config.yml");
    tesmo::test::writeScene(setup, config);
    std::string text = readFile(config);
    const std::string key = "tesmo_app:\n";
    text.insert(text.find(key) + key.size(), "   temp_dir: \"" + path("snap") + "\"\n");
    if (!linearRegress.empty()) text += "linear_regress:\n" + linearRegress;
    std::ofstream(config) << text;
    return config;
  }

  // The configuration of writeConfig("") with its first `from` replaced by `to`, written again.
  std::string writeConfigReplacing(const std::string& from, const std::string& to) {
    std::string text = readFile(writeConfig(""));
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    std::ofstream(path("config.yml")) << text;
    return path("config.yml");
  }

  std::string correctionSection(int intervalMs, double filter) const {
    return "   interval: " + std::to_string(intervalMs) + "\n   filter: " +
           std::to_string(filter) + "\n   calib_script: \"" +
           tesmo::testing_util::sourcePath("tests/tools/scripts/I_calibrate.py") +
           "\"\n   tmp_file: \"" + path("result.yml") + "\"\n";
  }

  int scriptRuns() const {
    std::ifstream log(path("I_calibrate.log"));
    int lines = 0;
    std::string line;
    while (std::getline(log, line)) ++lines;
    return lines;
  }

  // Ticks `app` on this thread until `done` holds (at most 30 s).
  static bool tickUntil(TesmoApp& app, const std::function<bool()>& done) {
    return waitFor([&] { return done() || (app.tick(), done()); }, std::chrono::seconds(30));
  }

  static std::pair<double, double> appGain(TesmoApp& app, size_t i) {
    std::lock_guard<std::mutex> lock(app.camerasMutex);
    return {app.cameras[i].alpha, app.cameras[i].beta};
  }

  static std::pair<double, double> viewGain(TesmoApp& app, size_t i) {
    std::lock_guard<std::mutex> lock(app.tesmoStreams[0]->mutex);
    const auto& camera = app.tesmoStreams[0]->gen->getCameras()[i];
    return {camera.alpha, camera.beta};
  }

  const TempDir dir{"tesmo-app"};
};

TEST(Timer, RunsOneIntervalAfterStartAndJoinsAfterARunInProgress) {
  std::atomic<int> runs{0};
  std::atomic<bool> bInRun{false};
  const auto start = SteadyClock::now();
  std::atomic<int64_t> firstRunMs{-1};
  {
    Timer timer(milliseconds(150), [&] {
      if (runs == 0) {
        firstRunMs = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
      }
      bInRun = true;
      std::this_thread::sleep_for(milliseconds(100));
      ++runs;
      bInRun = false;
    });
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(waitFor([&] { return bInRun.load(); }, milliseconds(5000)));
    // Destroyed while the run sleeps: the destructor waits for it.
  }
  EXPECT_GE(firstRunMs, 140);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(bInRun);

  // Interval 0: one run after another.
  std::atomic<int> fast{0};
  {
    Timer timer(milliseconds(0), [&] { ++fast; });
    ASSERT_TRUE(waitFor([&] { return fast >= 100; }, milliseconds(5000)));
  }
}

TEST(RunShellCommand, CopiesOutputAndReturnsExitCode) {
  testing::internal::CaptureStdout();
  const int code = runShellCommand("printf 'a\\377b\\n'; exit 3");
  const int missing = runShellCommand("exec /nonexistent/program 2>/dev/null");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(missing, 127);
  EXPECT_EQ(out, "a\xff" "b\n");
}

TEST_F(TesmoAppTest, CorrectionRunMovesGainsStepByStep) {
  ScopedEnv runs("I_CALIBRATE_RUNS", "1");
  TesmoApp app(writeConfig(correctionSection(100, 0.5)));
  ASSERT_TRUE(app.getLinearRegress().isEnabled());
  ASSERT_EQ(app.cameras.size(), 2u);

  // The first (and only successful) run gives alpha 1.5 and beta -1 to every camera.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tickUntil(app, [&] { return appGain(app, 1).first != 1.0; }));
  EXPECT_EQ(appGain(app, 0), std::make_pair(1.5, -1.0));
  EXPECT_EQ(appGain(app, 1), std::make_pair(1.5, -1.0));

  // Each tick halves the views' distance to the target.
  double distance = 1.5 - viewGain(app, 0).first;
  for (int i = 0; i < 5; ++i) {
    app.tick();
    const auto gain = viewGain(app, 0);
    const double next = 1.5 - gain.first;
    EXPECT_NEAR(next, distance * 0.5, 1e-12);
    // Gain and offset move by the same share: the offset's distance stays -2 times the gain's.
    EXPECT_NEAR(-1.0 - gain.second, -2.0 * next, 1e-12);
    distance = next;
  }

  // Later runs exit with 3 and change nothing.
  ASSERT_TRUE(tickUntil(app, [&] { return scriptRuns() >= 3; }));
  app.disableLinearRegress();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(appGain(app, 0), std::make_pair(1.5, -1.0));
  EXPECT_NE(out.find("I_calibrate: run 1 \xff\n"), std::string::npos) << out;
  EXPECT_NE(out.find("I_calibrate.py exit code: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("I_calibrate.py exit code: 3\n"), std::string::npos) << out;
  EXPECT_FALSE(app.getLinearRegress().isEnabled());
  // Snapshots of both cameras at their frame size (nothing rewrites them now).
  for (const std::string name : {"cam_a", "cam_b"}) {
    const cv::Mat shot = cv::imread(path("snap/" + name + ".png"));
    EXPECT_EQ(shot.size(), cv::Size(320, 240)) << name;
  }

  // Off: the ticks leave the views' gains alone.
  const auto frozen = viewGain(app, 0);
  app.tick();
  EXPECT_EQ(viewGain(app, 0), frozen);
}

// Entries it cannot use are skipped with a warning naming the camera, which keeps its values (in
// the application's list and in the views): an unknown camera, a gain or offset that is not a
// finite number, a gain not above 0.
TEST_F(TesmoAppTest, FlawedResultFileAppliesValidEntriesOnly) {
  struct Case {
    const char* what;
    const char* entries;  // the "linear_regress" map; a whole document when it starts with '%'
    std::pair<double, double> camA, camB;
    std::vector<std::string> skipped;  // each named by one warning, in this order
  };
  const Case cases[] = {
      {"unknown camera and bad numbers",
       "   cam_z: { alpha: 3, beta: 3 }\n   cam_a: { alpha: x, beta: 3 }\n"
       "   cam_b: { alpha: 2, beta: 7 }\n",
       {1.0, 0.0}, {2.0, 7.0}, {"\"cam_z\" of", "\"cam_a\" of"}},
      {"gain and offset not finite", "   cam_a: { alpha: .nan, beta: 0 }\n"
       "   cam_b: { alpha: 2, beta: -.inf }\n",
       {1.0, 0.0}, {1.0, 0.0},
       {"\"cam_a\" of \"" + path("result.yml") + "\": \"alpha\" must be a finite number above 0, "
        "got nan",
        "\"cam_b\" of \"" + path("result.yml") + "\": \"beta\" must be a finite number, got -inf"}},
      {"gain not above 0, gain infinite",
       "   cam_a: { alpha: 0, beta: 1 }\n   cam_b: { alpha: .inf, beta: 0 }\n", {1.0, 0.0},
       {1.0, 0.0}, {"\"cam_a\" of", "\"cam_b\" of"}},
      {"not parsable", "%YAML:1.0\n---\nlinear_regress: [ {\n", {1.0, 0.0}, {1.0, 0.0}, {}},
      {"no map", "%YAML:1.0\n---\nlinear_regress: 5\n", {1.0, 0.0}, {1.0, 0.0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path("I_calibrate.log"));
    const std::string text = c.entries[0] == '%'
                                 ? std::string(c.entries)
                                 : "%YAML:1.0\n---\nlinear_regress:\n" + std::string(c.entries);
    ScopedEnv result("I_CALIBRATE_RESULT", text.c_str());
    tesmo::testing_util::WarningCollector warnings("Intensity correction: skipped entry ");
    TesmoApp app(writeConfig(correctionSection(0, 1.0)));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(tickUntil(app, [&] { return scriptRuns() >= 2; }));
    app.disableLinearRegress();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(appGain(app, 0), c.camA);
    EXPECT_EQ(appGain(app, 1), c.camB);
    // The tick that handed the second run its frames gave the views the first run's values.
    EXPECT_EQ(viewGain(app, 0), c.camA);
    EXPECT_EQ(viewGain(app, 1), c.camB);
    // Each run warns once per refused entry.
    const std::vector<std::string> lines = warnings.lines();
    ASSERT_GE(lines.size(), c.skipped.size());
    for (size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_NE(lines[i].find(c.skipped[i]), std::string::npos) << lines[i];
    }
    if (c.skipped.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST_F(TesmoAppTest, CapturesAreServedOneAtATimeAndEndWhenClosed) {
  TesmoApp app(writeConfig(""));
  EXPECT_FALSE(app.getLinearRegress().isEnabled());
  std::atomic<bool> bStop{false};
  std::thread ticker([&] {
    while (!bStop) app.tick();
  });
  // Two captures at once: both get a frame set.
  auto first = std::async(std::launch::async, [&] { return app.printCams(); });
  auto second = std::async(std::launch::async, [&] { return app.printCams(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  bStop = true;
  ticker.join();

  // No tick any more: a waiting capture wakes without frames once captures are closed.
  auto waiting = std::async(std::launch::async, [&] { return app.printCams(); });
  EXPECT_EQ(waiting.wait_for(milliseconds(200)), std::future_status::timeout);
  app.closeFrameCapture();
  ASSERT_EQ(waiting.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(app.printCams());
}

TEST_F(TesmoAppTest, StoppingTheCorrectionEndsARunThatWaitsForFrames) {
  // Interval 0 and no ticks: the timer's first run waits for a frame set at once. Switching the
  // correction off (here on a thread that would otherwise tick) and destroying the application
  // both end that wait without a tick.
  for (const bool bDestroy : {false, true}) {
    SCOPED_TRACE(bDestroy ? "destroyed" : "switched off");
    auto app = std::make_unique<ProbeApp>(writeConfig(correctionSection(0, 1.0)));
    ASSERT_TRUE(waitFor([&] { return app->captureWaits(); }, milliseconds(30000)));
    auto stop = std::async(std::launch::async,
                           [&] { bDestroy ? app.reset() : app->disableLinearRegress(); });
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Should the stop hang, ticks hand the run its frames so that the test can end.
    while (!bDestroy && stop.wait_for(milliseconds(0)) != std::future_status::ready) app->tick();
    EXPECT_EQ(scriptRuns(), 0);
    if (bDestroy) continue;
    // The withdrawn request is gone: the next capture gets a frame set.
    EXPECT_FALSE(app->getLinearRegress().isEnabled());
    auto capture = std::async(std::launch::async, [&] { return app->printCams(); });
    while (capture.wait_for(milliseconds(0)) != std::future_status::ready) app->tick();
    EXPECT_TRUE(capture.get());
  }
}

// Start-up refuses a key of the wrong type or out of range naming the key, the section and what
// was expected, calibration that the library's camera checks refuse with their reason (one row
// for the documents' nodes, one for the cameras as read), and a user-settings file or document
// it cannot use naming the file, documents nested too deep or endless among them.
TEST_F(TesmoAppTest, StartUpRefusesBadValuesNamingKeyAndFile) {
  struct Case {
    const char* what;
    std::string from;  // replaced by `to` in the configuration
    std::string to;
    const char* userSettings;  // text of the user-settings file; null: no file
    std::string message;
  };
  const std::string user = "User settings file \"" + path("user.yml") + "\" ";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepUser = "%YAML:1.0\n---\ntesmo_gen: " + deep + "\n";
  std::string dashes;
  for (int i = 0; i < 50000; ++i) dashes += "- ";
  const std::string nests = "\" can't be read: it nests ";
  const std::string kA = "data: [ 200., 0., 160., 0., 200., 120., 0., 0., 1. ]";
  const std::string badK = "Key \"K\" in \"intrinsics/cam_a\" must be a 3x3 floating-point matrix";
  const Case cases[] = {
      {"K with NaN", kA, "data: [ .nan, 0., 160., 0., 200., 120., 0., 0., 1. ]", nullptr,
       badK + " of finite numbers with fx and fy above 0, got [nan, 0, 160; 0, 200, 120; 0, 0, 1]"},
      {"camera calibrated twice", "intrinsics:\n",
       "intrinsics:\n   cam_a: { frame_width: 320, frame_height: 240 }\n", nullptr,
       "Key \"cam_a\" in \"intrinsics\" must be given once, got a second entry"},
      {"adjustment overflowing the clock", "tesmo_app:\n", "tesmo_app:\n   fps_adj_speed: 1e10\n",
       nullptr, "Key \"fps_adj_speed\" in \"tesmo_app\" must be a finite number at most 1000"},
      {"rate giving an endless period", "tesmo_app:\n", "tesmo_app:\n   fps_min: 1e-300\n",
       nullptr, "Key \"fps_min\" in \"tesmo_app\" must be 0 or a number of at least 0.001"},
      {"configuration nested in brackets", "tesmo_app:\n", "x: " + deep + "\ntesmo_app:\n",
       nullptr, nests},
      {"configuration nested in dashes", "tesmo_app:\n", "x:\n  " + dashes + "1\ntesmo_app:\n",
       nullptr, nests},
      {"user settings nested", "", "", deepUser.c_str(), "File \"" + path("user.yml") + nests},
      {"endless user settings", "\"" + path("user.yml") + "\"", "\"/dev/zero\"", nullptr,
       "File \"/dev/zero\" can't be read: it is longer than 64 MiB"},
      {"number that is a word", "tesmo_app:\n", "tesmo_app:\n   fps_min: fast\n", nullptr,
       "Key \"fps_min\" in \"tesmo_app\" must be a finite number at least 0, got \"fast\""},
      {"fps_min above fps_max", "tesmo_app:\n", "tesmo_app:\n   fps_min: 30\n   fps_max: 10\n",
       nullptr, "Key \"fps_min\" in \"tesmo_app\" must be at most \"fps_max\" (10), got 30"},
      {"flag that is none", "tesmo_app:\n", "tesmo_app:\n   log_fps: maybe\n", nullptr,
       "Key \"log_fps\" in \"tesmo_app\" must be a flag"},
      {"view name of another type", "name: a_view", "name: 17", nullptr,
       "Key \"name\" in \"tesmo_gen\" must be a text, got 17"},
      {"sinks of another type", "name: a_view", "name: a_view\n      video_writes: 3", nullptr,
       "View \"a_view\": Key \"video_writes\" in \"tesmo_gen\" must be a map or a sequence"},
      {"view too large", "- 96", "- 9000", nullptr,
       "View \"a_view\": Key \"view_size\" must be each side 1..8192"},
      {"correction interval", "tesmo_app:\n", "linear_regress:\n   interval: -5\ntesmo_app:\n",
       nullptr, "Key \"interval\" in \"linear_regress\" must be an integer at least 0, got -5"},
      {"empty user settings", "", "", "", user + "is empty"},
      {"view name read as structure", "name: a_view", "name: \"}v\"", nullptr,
       "Key \"name\" in \"tesmo_gen\" must be a text that documents keep as it stands"},
      {"view name in quotes", "name: a_view", "name: \"'v'\"", nullptr,
       "Key \"name\" in \"tesmo_gen\" must be a text that documents keep as it stands"},
      {"refused user entry", "", "",
       "%YAML:1.0\n---\ntesmo_gen:\n   - { name: a_view, scale_factor: 0 }\n",
       "User settings file \"" + path("user.yml") + "\", view \"a_view\": Key \"scale_factor\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfigReplacing(c.from, c.to);
    fs::remove(path("user.yml"));
    if (c.userSettings != nullptr) std::ofstream(path("user.yml")) << c.userSettings;
    try {
      TesmoApp bad(path("config.yml"));
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Sources and calibrations pair by position even where their names differ; each such pair is
// named in a warning.
TEST_F(TesmoAppTest, StartUpWarnsOfSourcesPairedWithCalibrationOfAnotherName) {
  const std::string config = writeConfigReplacing("streams:\n   cam_a:", "streams:\n   zzz:");
  tesmo::testing_util::WarningCollector warnings("is paired with the calibration of");
  TesmoApp app(config);
  // Sorted by name: cam_b's source comes first and meets cam_a's calibration.
  const std::vector<std::string> lines = warnings.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Camera 0: frame source \"cam_b\" is paired with the calibration of "
                          "\"cam_a\" (by position; the names differ)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"zzz\" is paired with the calibration of \"cam_b\""),
            std::string::npos)
      << lines[1];
}

TEST_F(TesmoAppTest, SwitchingOnAndOffFromManyThreads) {
  TesmoApp app(writeConfig(correctionSection(50, 1.0)));
  std::atomic<bool> bStop{false};
  std::thread ticker([&] {
    while (!bStop) app.tick();
  });
  testing::internal::CaptureStdout();
  std::vector<std::thread> switches;
  for (int t = 0; t < 4; ++t) {
    switches.emplace_back([&app, t] {
      for (int i = 0; i < 20; ++i) {
        if ((i + t) % 2 == 0) {
          app.enableLinearRegress();
        } else {
          app.disableLinearRegress();
        }
      }
    });
  }
  for (auto& s : switches) s.join();
  app.enableLinearRegress();
  EXPECT_TRUE(app.getLinearRegress().isEnabled());
  app.disableLinearRegress();
  EXPECT_FALSE(app.getLinearRegress().isEnabled());
  testing::internal::GetCapturedStdout();
  bStop = true;
  ticker.join();
}

// Start-up names each view that takes its parameters from the user-settings file, and the file;
// a file without a "tesmo_gen" sequence gives no overrides, with a warning.
TEST_F(TesmoAppTest, StartUpSaysWhichViewsTakeTheirParametersFromUserSettings) {
  struct Case {
    const char* what;
    const char* userSettings;
    bool bFromFile;  // the view's parameters (and the line saying so)
    bool bWarning;
  };
  const Case cases[] = {
      {"entry for the view", "tesmo_gen:\n   - { name: a_view, view_size: [32, 16] }\n", true,
       false},
      {"entry for another view", "tesmo_gen:\n   - { name: b_view, view_size: [32, 16] }\n",
       false, false},
      {"no tesmo_gen sequence", "views: []\n", false, true},
  };
  const std::string line = "View \"a_view\": generation parameters from the user-settings file \"" +
                           path("user.yml") + "\"\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path("user.yml")) << "%YAML:1.0\n---\n" << c.userSettings;
    tesmo::testing_util::WarningCollector warnings("holds no \"tesmo_gen\" sequence");
    testing::internal::CaptureStdout();
    const std::string config = writeConfig("");
    TesmoApp app(config);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(line) != std::string::npos, c.bFromFile) << out;
    EXPECT_EQ(app.tesmoStreams[0]->getOutputImg().size(),
              c.bFromFile ? cv::Size(32, 16) : cv::Size(96, 48));
    EXPECT_EQ(warnings.lines().size(), c.bWarning ? 1u : 0u);
  }
}

// ---- TesmoApp tick --------------------------------------------------------------------------

// The application with the tick's state and steps in reach.
class TickProbe : public TesmoApp {
 public:
  using TesmoApp::TesmoApp;
  std::chrono::nanoseconds period() const { return fpsAutoAdj.period; }
  // The tick's pacing step for a least queue fullness of `minBuf`.
  void paceFor(double minBuf) { pace(minBuf, nullptr); }
  void setDrawInfo(bool bDraw) { bDrawInfo = bDraw; }
  float filteredFps() const { return fps; }
  const std::vector<int>& fullness() const { return bufsFullness; }

  // Ticks once and returns, per camera, the number of the frame that the tick loaned (taken as a
  // frame capture does, and given back).
  std::vector<int64_t> tickLoaning() {
    std::future<tesmo::LiveStreams::FrameSet> frames;
    {
      std::lock_guard<std::mutex> lock(frameBufsPromiseMutex);
      frameBufsPromise = std::make_unique<FrameBufsPromise>();
      frames = frameBufsPromise->promise.get_future();
    }
    tick();
    tesmo::LiveStreams::FrameSet set = frames.get();
    std::vector<int64_t> counters;
    for (const auto& buf : set) counters.push_back(buf->counter);
    lifeStreams->returnBuffer(std::move(set));
    std::lock_guard<std::mutex> lock(frameBufsPromiseMutex);
    frameBufsPromise.reset();
    return counters;
  }

  // Waits until every camera's queue holds as many ready frames as the live reader keeps (all
  // its buffers but the one it reads into).
  bool waitForFullQueues() {
    const size_t full = static_cast<size_t>(lifeStreams->getQuerySize() - 1);
    return waitFor(
        [&] {
          for (size_t i = 0; i < cameras.size(); ++i) {
            if (lifeStreams->getMidQueueFullness(static_cast<int>(i)) < full) return false;
          }
          return true;
        },
        std::chrono::seconds(30));
  }
};

class TesmoTickTest : public TesmoAppTest {
 protected:
  // writeConfig("") with the first occurrence of each text replaced, written again.
  std::string writeConfigEdited(const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = readFile(writeConfig(""));
    for (const auto& edit : edits) {
      const size_t at = text.find(edit.first);
      EXPECT_NE(at, std::string::npos) << edit.first;
      if (at != std::string::npos) text.replace(at, edit.first.size(), edit.second);
    }
    std::ofstream(path("config.yml")) << text;
    return path("config.yml");
  }
};

// Queue size 10 (target 2.5 ready frames), rates 10 to 30 (period 50 ms within 33.3..100 ms),
// steps of 10 ms: a backlog above the target shortens the period, one below it lengthens it,
// within one frame it is kept (d exactly 1 lengthens), and the bounds hold.
TEST_F(TesmoTickTest, PacingMovesThePeriodTowardTheQueueTarget) {
  TickProbe app(writeConfigEdited(
      {{"tesmo_app:\n", "tesmo_app:\n   fps_min: 10\n   fps_max: 30\n   fps_adj_speed: 0.01\n"},
       {"live_streams:\n", "live_streams:\n   query_size: 10\n"}}));
  ASSERT_EQ(app.period(), milliseconds(50));
  // Full queues: 8 ready frames beside the loaned one.
  ASSERT_TRUE(app.waitForFullQueues());
  app.tick();
  EXPECT_EQ(app.period(), milliseconds(40));

  const std::pair<double, int> steps[] = {{0, 10}, {8, -10}, {2, 0}, {3.5, 10}, {4, -10},
                                          {1.5, 10}, {3, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.first);
    const auto before = app.period();
    app.paceFor(step.first);
    EXPECT_EQ(app.period() - before, milliseconds(step.second));
  }
  for (int i = 0; i < 8; ++i) app.paceFor(0);
  EXPECT_EQ(app.period(), milliseconds(100));
  for (int i = 0; i < 8; ++i) app.paceFor(8);
  EXPECT_EQ(app.period(), std::chrono::nanoseconds(33333333));
}

// Queue size 10, drop limit 0.75 x 10 = 7.5: with full queues (8 ready beside the loaned frame),
// an even tick drops each camera's oldest ready frame, so the next tick loans the frame after it;
// an odd tick never drops. Without "allow_skip_frame", no tick drops.
TEST_F(TesmoTickTest, EvenTicksDropTheOldestFrameOfFullQueues) {
  for (const bool bSkip : {true, false}) {
    SCOPED_TRACE(bSkip ? "allowed" : "not allowed");
    TickProbe app(writeConfigEdited(
        {{"tesmo_app:\n", std::string("tesmo_app:\n   allow_skip_frame: ") +
                              (bSkip ? "on" : "off") + "\n"},
         {"live_streams:\n", "live_streams:\n   query_size: 10\n"}}));
    ASSERT_TRUE(app.waitForFullQueues());
    const std::vector<int64_t> first = app.tickLoaning();   // tick 0: even
    const std::vector<int64_t> second = app.tickLoaning();  // tick 1: odd
    const std::vector<int64_t> third = app.tickLoaning();
    ASSERT_EQ(first.size(), 2u);
    for (size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(second[i] - first[i], bSkip ? 2 : 1) << "camera " << i;
      EXPECT_EQ(third[i] - second[i], 1) << "camera " << i;
    }
  }
}

// The overlay's lines, drawn over the view as the tick composed it: the same image drawn with the
// lines' texts at x 10, y 20, 40, ... in white.
TEST_F(TesmoTickTest, OverlayDrawsTheInfoLinesOverTheView) {
  TickProbe app(writeConfig(""));
  // Both ticks compose the cameras' frames, not a stand-in for a frame that is late.
  ASSERT_TRUE(app.waitForFullQueues());
  app.setDrawInfo(false);
  app.tick();
  const cv::Mat composed = app.tesmoStreams[0]->getOutputImg().clone();
  cv::Mat expected = composed.clone();
  app.setDrawInfo(true);
  app.tick();
  const cv::Mat drawn = app.tesmoStreams[0]->getOutputImg();

  std::ostringstream fps;
  fps << std::fixed << std::setprecision(1) << app.filteredFps();
  std::vector<std::string> lines = {"Stream: a_view", "FPS: " + fps.str(), "Target FPS: inf",
                                    "Ind: 1", "CUDA upload queue: 0"};
  const std::vector<int>& fullness = app.fullness();
  ASSERT_EQ(fullness.size(), 2u);
  lines.push_back("cam_a: " + std::to_string(fullness[0]) + "/5");
  lines.push_back("cam_b: " + std::to_string(fullness[1]) + "/5");
  for (size_t k = 0; k < lines.size(); ++k) {
    cv::putText(expected, lines[k], cv::Point(10, 20 + 20 * static_cast<int>(k)),
                cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
  }
  EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(drawn, composed, cv::NORM_INF), 0.0);
}

// Keeps the timestamps that its view is published with.
class TimestampSink : public tesmo::VideoWrite {
 public:
  std::vector<int64_t> stamps;

 protected:
  bool PublishImpl(const cv::Mat& /*frame*/, int64_t timestamp) override {
    stamps.push_back(timestamp);
    return true;
  }
};

// Two views, ticks paced at 10 per second: every view of a tick gets the same timestamp, taken
// after the pacing wait (tick n is due n periods after start-up at the earliest) and within the
// tick.
TEST_F(TesmoTickTest, EveryViewOfATickIsPublishedWithTheTickTime) {
  const auto nowMs = [] { return tesmo::raw_timestamp(std::chrono::system_clock::now()); };
  const int64_t start = nowMs();
  TickProbe app(writeConfigEdited(
      {{"tesmo_app:\n", "tesmo_app:\n   fps_min: 10\n   fps_max: 10\n"},
       {"tesmo_gen:\n", "tesmo_gen:\n   - { name: b_view, mode: top_view, view_size: [32, 16] }\n"}}));
  ASSERT_EQ(app.tesmoStreams.size(), 2u);
  std::vector<std::shared_ptr<TimestampSink>> sinks;
  for (const auto& view : app.tesmoStreams) {
    sinks.push_back(std::make_shared<TimestampSink>());
    view->videoWrites.push_back(sinks.back());
  }
  for (int n = 1; n <= 3; ++n) {
    const int64_t before = nowMs();
    app.tick();
    const int64_t after = nowMs();
    ASSERT_EQ(sinks[0]->stamps.size(), static_cast<size_t>(n));
    ASSERT_EQ(sinks[1]->stamps.size(), static_cast<size_t>(n));
    const int64_t stamp = sinks[0]->stamps.back();
    EXPECT_EQ(sinks[1]->stamps.back(), stamp);
    EXPECT_GE(stamp, std::max(before, start + 100 * n));
    EXPECT_LE(stamp, after);
  }
}

// Changes that wait for the view take turns, each after an image made since the previous one has
// been published, while the test thread ticks the view; closing the turns refuses a change that
// waits, which then runs nothing.
TEST_F(TesmoStreamTest, ChangesTakeTurnsWithAnImagePublishedBetween) {
  const cv::FileNode node = parse("view:\n  name: v\n  mode: top_view\n  view_size: [64, 48]\n");
  TesmoStream stream(cameras, node, cv::FileNode(), CPU);
  stream.compute();
  std::vector<cv::Mat> images;
  for (const auto& camera : cameras) images.emplace_back(camera.frameSize, CV_8UC3);
  const std::vector<cv::_OutputArray> frames(images.begin(), images.end());
  const TesmoStream::Viewer viewer(stream);  // numbers every image

  // Per change, in the order run: the number of images published before it.
  std::mutex mutex;
  std::vector<uint64_t> runs;
  std::vector<std::thread> changers;
  for (int i = 0; i < 4; ++i) {
    changers.emplace_back([&] {
      EXPECT_TRUE(stream.changeInTurn([&](tesmo::TesmoViewGenerator&) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(stream.waitNewerImage(0, 0));
      }));
    });
  }
  const auto allRun = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.size() == changers.size();
  };
  EXPECT_TRUE(waitFor(
      [&] {
        if (allRun()) return true;
        stream.process(frames);
        stream.publish(/*timestampMs=*/0);
        return false;
      },
      milliseconds(20000)));
  for (auto& changer : changers) changer.join();
  ASSERT_EQ(runs.size(), 4u);
  for (size_t k = 1; k < runs.size(); ++k) EXPECT_GT(runs[k], runs[k - 1]) << "change " << k;

  // Nothing published since the last change: the next one waits until the turns close.
  std::atomic<bool> bRan{false};
  std::thread late([&] {
    EXPECT_FALSE(stream.changeInTurn([&](tesmo::TesmoViewGenerator&) { bRan = true; }));
  });
  stream.closeTurns();
  late.join();
  EXPECT_FALSE(bRan);
}

}  // namespace
