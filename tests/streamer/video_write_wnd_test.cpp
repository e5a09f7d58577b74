#include "streamer/private/video_writes/video_write_wnd.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "streamer/video_write.h"
#include "tests/process.h"
#include "tests/scoped_env.h"
#include "tests/streamer/sink_test_util.h"
#include "tests/yaml.h"
#include "tests/xvfb.h"

namespace tesmo {
namespace {

using test::PatternFrame;
using testing_util::Memory;

using testing_util::runCapture;
using testing_util::ScopedEnv;

class VideoWriteWndTest : public testing_util::XvfbSuite<VideoWriteWndTest> {
 public:
  static constexpr const char* kScreen = "800x600x24";
};

TEST_F(VideoWriteWndTest, ShowsFramesInANamedWindow) {
  std::shared_ptr<VideoWrite> sink =
      VideoWrite::Create(Memory("type: wnd\nname: tesmo_sink_window\ndelay: 1\n").root());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sink->Publish(PatternFrame({160, 120}, 3, i), i));
  EXPECT_GT(cv::getWindowProperty("tesmo_sink_window", cv::WND_PROP_VISIBLE), 0.0);
  int code = -1;
  runCapture({"xdotool", "version"}, std::chrono::seconds(30), {}, &code);
  if (code == 0) {
    const std::string ids = runCapture({"xdotool", "search", "--name", "^tesmo_sink_window$"},
                                       std::chrono::seconds(30));
    EXPECT_FALSE(ids.empty()) << "no X window named tesmo_sink_window";
  }
  // The destructor leaves the window open.
  sink.reset();
  cv::waitKey(1);
  EXPECT_GT(cv::getWindowProperty("tesmo_sink_window", cv::WND_PROP_VISIBLE), 0.0);
}

TEST_F(VideoWriteWndTest, DefaultNameWithRegionAndNoDelay) {
  std::shared_ptr<VideoWrite> sink =
      VideoWrite::Create(Memory("type: wnd\nroi: [-8, -8, 64, 64]\n").root());
  EXPECT_TRUE(sink->Publish(PatternFrame({32, 32}), 0));
  cv::waitKey(1);
  EXPECT_GT(cv::getWindowProperty("VideoWriteWnd", cv::WND_PROP_VISIBLE), 0.0);
}

// Guards "async: 1" putting the sink behind a worker whose imshow waits for this thread to pump
// window events: each frame is to be shown on the publishing thread for its delay, and the sink
// to go at once, let go on another thread while this one pumps nothing.
TEST_F(VideoWriteWndTest, AsyncIsIgnoredSoEveryFrameIsShownAndTheSinkEndsAtOnce) {
  test::LogCapture log;
  std::shared_ptr<VideoWrite> sink = VideoWrite::Create(
      Memory("type: wnd\nname: tesmo_async_window\nasync: 1\ndelay: 20").root());
  EXPECT_EQ(log.find(google::GLOG_WARNING, "Key \"async\" in \"video_writes/wnd\" is ignored: ")
                .size(),
            1u);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sink->Publish(PatternFrame({160, 120}, 3, i), i));
  EXPECT_GE((std::chrono::steady_clock::now() - t0) / std::chrono::milliseconds(1), 10 * 20);
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> done = gone->get_future();
  std::thread([sink = std::move(sink), gone]() mutable {
    sink.reset();
    gone->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Without a display the constructor throws instead of letting the window back end end the
// process.
TEST(VideoWriteWndNoDisplay, ConstructorThrows) {
  const ScopedEnv qt("QT_QPA_PLATFORM", nullptr);
  {
    const ScopedEnv none("DISPLAY", nullptr);
    EXPECT_THROW(VideoWriteWnd("tesmo_no_display", 0), cv::Exception);
  }
  // A display that nobody serves.
  const ScopedEnv dead("DISPLAY", ":4711");
  EXPECT_THROW(VideoWrite::Create(Memory("type: wnd\n").root()), cv::Exception);
}

}  // namespace
}  // namespace tesmo
