#include "tools/private/http_ctrl.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <glog/logging.h>
#include <httplib.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "common/document_reader.h"
#include "common/misc.h"
#include "common/typed_keys.h"
#include "generator/utils.h"
#include "streamer/img_codecs.h"
#include "streamer/util.h"
#include "tools/private/http_connections.h"
#include "tools/private/json_guard.h"
#include "tools/private/tesmo_tools.h"

namespace tesmo {
namespace {

// The text of an in-memory JSON document filled by `write`.
std::string jsonOf(const std::function<void(cv::FileStorage&)>& write) {
  cv::FileStorage out("", cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                              cv::FileStorage::FORMAT_JSON);
  write(out);
  return out.releaseAndGetString();
}

// Logs one refusal of a client's request as a warning, a few hundred bytes of it at most (it may
// quote the client's text). A client that sends bad requests in a flood would otherwise fill the
// console and glog's files: at most kRefusalsLoggedPerSecond are logged a second, and the next
// one logged says how many were left out. Any thread.
void warnRefusal(const std::string& text) {
  constexpr int kRefusalsLoggedPerSecond = 10;
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point secondStart;
  static int loggedThisSecond = 0;
  static long leftOut = 0;
  long leftOutBefore = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - secondStart >= std::chrono::seconds(1)) {
      secondStart = now;
      loggedThisSecond = 0;
    }
    if (loggedThisSecond == kRefusalsLoggedPerSecond) {
      ++leftOut;
      return;
    }
    ++loggedThisSecond;
    std::swap(leftOutBefore, leftOut);
  }
  if (leftOutBefore > 0) {
    LOG(WARNING) << clientTextExcerpt(text) << " (" << leftOutBefore
                 << " refusals before it not logged)";
  } else {
    LOG(WARNING) << clientTextExcerpt(text);
  }
}

// The refusal of a request's "mode" text that names no mode, in the words of the generator's
// reader, which would end the process for it; empty when the mode is taken. A mode of another type
// is the reader's to refuse. The text is compared as it stands: it is never written into a
// document, where a leading bracket would be taken as structure.
std::string modeRefusal(const cv::FileNode& mode) {
  if (!mode.isString()) return std::string();
  const std::string text = mode.string();
  if (text == "top_view" || text == "virtual_camera") return std::string();
  return "Camera mode \"" + text + "\" don't support";
}

// `text` as a std::regex (ECMAScript) that matches exactly that text: the library takes a GET
// route as a pattern, and a view is served at exactly "/" + its name.
std::string regexMatchingExactly(const std::string& text) {
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  std::string pattern;
  for (const char c : text) {
    if (kSpecial.find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// 500 for a change that is in effect but could not be saved (`why` says where and why), so that
// a client does not take it for a refusal that changed nothing.
void answerNotSaved(httplib::Response& res, const std::string& why) {
  const std::string message = "The change is in effect but was not saved: " + why;
  LOG(WARNING) << message;
  res.status = 500;
  res.set_content(message, "text/plain");
}

// Writes the extrinsics document `path` (its format chosen by the name's extension) whole or not
// at all, as the user-settings file is written: an outside reader, or the next start after a
// crash, finds the old document or the new one. Empty on success, else why it was not written.
std::string saveExtrinsics(const std::string& path, const std::vector<Camera>& cameras) {
  std::string text;
  try {
    cv::FileStorage out(path, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    writeExtrinsics(out, cameras);
    text = out.releaseAndGetString();
  } catch (const std::exception& e) {
    return "Can't save extrinsics to \"" + path + "\": " + e.what();
  }
  // Through a link, the document it names is replaced and the link stays.
  std::string file = path;
  boost::system::error_code ec;
  if (boost::filesystem::is_symlink(path, ec)) {
    const boost::filesystem::path target = boost::filesystem::canonical(path, ec);
    if (!ec) file = target.string();
  }
  const std::string error = replaceFile(file, text);
  if (error.empty()) return std::string();
  return "Can't save extrinsics to \"" + path + "\": " + error;
}

void answerJson(httplib::Response& res, const std::string& json) {
  res.status = 200;
  res.set_content(json, "application/json");
}

// Reads the cameras of the open configuration again into `cameras` (which keeps the gains and
// offsets of cameras it already holds), as readCameras does, each document once, but reports what
// the library's reader would end the process for (missing or unparsable calibration documents)
// and calibration that the library's checks refuse at the scales of `streams`; `cameras` is then
// unchanged. Only regular files are read: a request must not block on a FIFO.
bool rereadCameras(const cv::FileStorage& config, const FrameStreams& streams,
                   std::vector<Camera>& cameras, std::string* why) {
  const CalibrationDocuments documents(config, /*bExtrinsics=*/true, /*bRegularFilesOnly=*/true);
  if (!documents.readable(why) || !checkCalibrationNodes(documents, why)) return false;
  std::vector<Camera> result = cameras;
  try {
    readCameras(documents, result);
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  if (result.size() != cameras.size()) {
    *why = "the number of cameras changed";
    return false;
  }
  for (size_t i = 0; i < result.size(); ++i) {
    if (!checkCamera(result[i], streams[static_cast<int>(i)].stream->getScale(), why)) return false;
  }
  cameras = std::move(result);
  return true;
}

// Switches the intensity correction off for its life and back on at its end if it was on.
class LinearRegressGuard {
 public:
  explicit LinearRegressGuard(std::shared_ptr<TesmoApp> app)
      : app_(std::move(app)), bWasEnabled_(app_->getLinearRegress().isEnabled()) {
    app_->disableLinearRegress();
  }
  ~LinearRegressGuard() {
    if (bWasEnabled_) app_->enableLinearRegress();
  }
  LinearRegressGuard(const LinearRegressGuard&) = delete;
  LinearRegressGuard& operator=(const LinearRegressGuard&) = delete;

 private:
  std::shared_ptr<TesmoApp> app_;
  bool bWasEnabled_;
};

// Prepares a view's generator again after a change. The CUDA variant lets a failed preparation
// out where the others keep it as their error image; a request must not end the process, so the
// failure is logged and the view shows its error image until a preparation succeeds.
void prepareView(TesmoViewGenerator& gen) {
  cv::Mat mask;
  try {
    gen.prepare(mask);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Preparing the view failed: " << e.what();
    // The error image shows this failure, not one kept from before.
    gen.handleException(std::current_exception());
  }
}

// After a change, outside its critical section: the maps and weights it replaced were freed on
// this worker thread, into the malloc arena of whichever thread made them, where they would stay
// resident: every worker has its own arena and, after its first large free, glibc serves such
// sizes from the arena instead of from fresh mappings. Trimming returns them to the system, so
// that memory stays flat however many changes arrive.
void trimFreedMemory() { malloc_trim(0); }

// A place among at most `max` holders counted by `count`, for its life; none when every place
// was taken.
class Place {
 public:
  Place(std::atomic<int>& count, int max) : count_(count), bHeld_(count.fetch_add(1) < max) {
    if (!bHeld_) --count_;
  }
  ~Place() {
    if (bHeld_) --count_;
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  explicit operator bool() const { return bHeld_; }

 private:
  std::atomic<int>& count_;
  const bool bHeld_;
};

const char* const kStopping = "The server is stopping";

// A place among the changing requests counted by `changers`, for the caller's life; null, after
// answering 503, when HTTPCtrl::kMaxChangers of them already wait or run.
std::unique_ptr<Place> admitChange(std::atomic<int>& changers, httplib::Response& res) {
  auto place = std::make_unique<Place>(changers, HTTPCtrl::kMaxChangers);
  if (*place) return place;
  HTTPCtrl::answerBusy(res, "Too many requests waiting to change views (" +
                                std::to_string(HTTPCtrl::kMaxChangers) + ")");
  return nullptr;
}

}  // namespace


// The newest image of one view as one MJPEG part, encoded once for all its viewers: each viewer
// would otherwise copy, scale and encode every image itself.
class MjpegFrame {
 public:
  // The part of an image numbered *imageNumber or newer, whose number it puts in *imageNumber;
  // the first viewer that wants one newer than the part encodes the view's newest image, the
  // others wait for it and take it. Frames wider than `maxWidth` columns are scaled down to it
  // (0 or less: never). Null before the view has published.
  std::shared_ptr<const std::string> part(TesmoStream& stream, uint64_t* imageNumber,
                                          int maxWidth) {
    std::lock_guard<std::mutex> lock(mutex_);
    cv::Mat img;
    uint64_t number = number_;
    if (number_ < *imageNumber && stream.waitImage(img, 0, &number)) {
      part_ = std::make_shared<const std::string>(encode(img, maxWidth));
      number_ = number;
    }
    *imageNumber = number_;
    return part_;
  }

 private:
  // "--MJP", the part's headers and the JPEG data, at quality 80. `img` is the view's published
  // image, shared: it is only read.
  static std::string encode(const cv::Mat& img, int maxWidth) {
    cv::Mat scaled = img;
    if (maxWidth > 0 && img.cols > maxWidth) {
      const float scale = static_cast<float>(maxWidth) / static_cast<float>(img.cols);
      cv::resize(img, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
    }
    std::vector<uint8_t> jpeg;
    ImageEncoderJpegTurbo(80).Encode(scaled, &jpeg);
    std::string part = "--MJP\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                       std::to_string(jpeg.size()) + "\r\n\r\n";
    part.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    return part;
  }

  std::mutex mutex_;
  uint64_t number_ = 0;
  std::shared_ptr<const std::string> part_;
};

HTTPCtrl::HTTPCtrl(std::shared_ptr<TesmoApp> app, const cv::FileNode& node)
    : app(std::move(app)), server(std::make_shared<ControlServer>(kMaxBodyBytes)) {
  for (const auto& stream : this->app->tesmoStreams) {
    std::shared_ptr<TesmoStream> view = stream;
    const auto frame = std::make_shared<MjpegFrame>();
    server->Get("/" + regexMatchingExactly(view->getName()),
                [this, view, frame](const httplib::Request&, httplib::Response& res) {
                  serveMjpeg(view, frame, res);
                });
  }

  using Reader = void (HTTPCtrl::*)(httplib::Response&);
  using Changer = void (HTTPCtrl::*)(const httplib::Request&, httplib::Response&);
  const auto reader = [this](Reader route) {
    return [this, route](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      (this->*route)(res);
    };
  };
  const auto changer = [this](Changer route) {
    return [this, route](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      (this->*route)(req, res);
    };
  };
  server->Post("/get_streams", reader(&HTTPCtrl::getStreams));
  server->Post("/get_cameras", reader(&HTTPCtrl::getCameras));
  server->Post("/configure", changer(&HTTPCtrl::configure));
  server->Post("/add_camera_rotation", changer(&HTTPCtrl::addCameraRotation));
  server->Post("/calibrate", changer(&HTTPCtrl::calibrate));
  server->Post("/linear_regress", changer(&HTTPCtrl::linearRegress));
  server->Post("/get_app", reader(&HTTPCtrl::getApp));

  // Typed: a port written as a word, or beyond 16 bits, would otherwise listen somewhere else.
  const std::string section = "http_server";
  tesmo::readKey(node, section, "address", addr);
  tesmo::readKey(node, section, "port", port, 1, 65535);
  tesmo::readKey(node, section, "mjpeg_max_width", mjpegMaxWidth);
  tesmo::readKey(node, section, "mount_point", mountPoint);
  tesmo::readKey(node, section, "calib_script", calibScript);

  server->set_mount_point("/", mountPoint);

  std::cout << "Starting HTTP server " << addr << ":" << port << "\n" << std::flush;
  thread = std::thread([this] {
    server->listen(addr, port, 0);
    const std::string why = server->whyNotListening(addr, port);
    if (!why.empty()) {
      std::cout << "HTTP server can't listen on " << addr << ":" << port << ": " << why << "\n";
    }
    std::cout << "HTTP server is stoped\n" << std::flush;
    bListenReturned = true;
  });
}

HTTPCtrl::~HTTPCtrl() {
  // `stop` has no effect before the server runs: wait until it runs or `listen` has given up.
  while (!server->is_running() && !bListenReturned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The main loop has ended: no view will publish again, so no change would get its turn.
  for (const auto& stream : app->tesmoStreams) stream->closeTurns();
  server->closeConnections();
  server->stop();
  if (thread.joinable()) thread.join();
}

bool HTTPCtrl::parseReq(const httplib::Request& req, httplib::Response& res,
                        cv::FileStorage& fs) {
  if (!req.has_header("Content-Type")) {
    badRequest(res, "Bad format");
    return false;
  }
  if (req.get_header_value("Content-Type") != "application/json") {
    badRequest(res, "Requsr must be 'application/json'");
    return false;
  }
  const std::string unparsed = "Can't deserialize JSON request'";
  const JsonBodyCheck check = checkJsonBody(req.body);
  if (!check.refusal.empty()) {
    warnRefusal("Request body refused unparsed: " + check.refusal);
    badRequest(res, unparsed);
    return false;
  }
  std::string badNumber = check.badNumber;
  std::string why;
  try {
    // The body starts with "{", which OpenCV reads as JSON. The parse has a deadline, so that a
    // body on which OpenCV's parser never finishes holds no worker for good.
    if (badNumber.empty() &&
        parseDocument(fs, req.body.substr(check.start), "The request's body")) {
      if (checkParsedJson(fs.root(), check, &why, &badNumber)) return true;
      fs.release();
      if (badNumber.empty()) warnRefusal("Request body refused: " + why);
    }
  } catch (const cv::Exception&) {
    // A client's body may be long: a few hundred bytes of it say enough.
    std::cout << clientTextExcerpt(req.body) << std::flush;
  } catch (const std::runtime_error& e) {
    warnRefusal(std::string("Request body refused: ") + e.what());
  }
  if (!badNumber.empty()) {
    badRequest(res, "Bad parameters: the number " + badNumber + " does not fit");
  } else {
    badRequest(res, unparsed);
  }
  return false;
}

bool HTTPCtrl::parseNamedReq(const httplib::Request& req, httplib::Response& res,
                             cv::FileStorage& fs, std::string* name) {
  if (!parseReq(req, res, fs)) return false;
  const cv::FileNode nameNode = fs["name"];
  if (!nameNode.isString()) {
    badRequest(res, "\"name\" didn't specify");
    return false;
  }
  *name = nameNode.string();
  return true;
}

void HTTPCtrl::badRequest(httplib::Response& res, const std::string& message) {
  warnRefusal(message);
  res.status = 400;
  res.set_content(message, "text/plain");
}

// ---------------------------------------------------------------------------------------------
// MJPEG stream and read-only routes

void HTTPCtrl::serveMjpeg(const std::shared_ptr<TesmoStream>& stream,
                          const std::shared_ptr<MjpegFrame>& frame, httplib::Response& res) {
  // Each viewer holds a worker for as long as it watches: past the limit, the API routes would
  // find none.
  auto place = std::make_shared<Place>(mjpegViewers, kMaxMjpegViewers);
  if (!*place) {
    res.status = 503;
    res.set_content("Too many MJPEG viewers (" + std::to_string(kMaxMjpegViewers) + ")",
                    "text/plain");
    return;
  }
  // While it lives, every image the view publishes is kept for the viewers as published.
  auto viewer = std::make_shared<TesmoStream::Viewer>(*stream);
  // The number of the last image this viewer sent (every viewer gets every image it is ready
  // for), that part and when it was last written.
  struct Sent {
    uint64_t image = 0;
    std::shared_ptr<const std::string> part;
    int64_t atMs = 0;
  };
  auto sent = std::make_shared<Sent>();
  res.set_content_provider(
      "multipart/x-mixed-replace;boundary=MJP",
      [this, stream, frame, viewer, sent](size_t /*offset*/, httplib::DataSink& sink) {
        // Runs outside the library's exception handling: nothing may escape.
        try {
          uint64_t number = stream->waitNewerImage(sent->image, 20);
          std::shared_ptr<const std::string> part;
          if (number != sent->image) {
            part = frame->part(*stream, &number, mjpegMaxWidth);
            sent->image = number;
          } else if (sent->part && now<std::chrono::steady_clock>() - sent->atMs >=
                                       kMjpegRepeatMs) {
            // Nothing new (a change in progress holds the view): the last frame again, the
            // only write through which a viewer that has gone is noticed.
            part = sent->part;
          }
          if (!part) {
            sink.os.write("", 0);
            return true;
          }
          sent->part = part;
          sent->atMs = now<std::chrono::steady_clock>();
          return sink.write(part->data(), part->size());
        } catch (const std::exception& e) {
          LOG(WARNING) << "MJPEG stream of \"" << stream->getName() << "\" ended: " << e.what();
          return false;
        }
      },
      // Runs when the response ends, however it ends; the viewer's place goes with it.
      [place, stream](bool /*success*/) {});
}

void HTTPCtrl::getStreams(httplib::Response& res) {
  answerJson(res, jsonOf([this](cv::FileStorage& out) {
               out << "streams" << "[";
               for (const auto& stream : app->tesmoStreams) {
                 out << "{";
                 // As a text, whatever it starts with (the stream operator takes "{", "[", "}"
                 // and "]" at the start as structure).
                 cv::write(out, "name", stream->getName());
                 {
                   std::lock_guard<std::mutex> lock(stream->mutex);
                   stream->gen->writeParams(out);
                 }
                 out << "}";
               }
               out << "]";
             }));
}

void HTTPCtrl::getCameras(httplib::Response& res) {
  std::vector<Camera> cameras;
  {
    std::lock_guard<std::mutex> lock(app->camerasMutex);
    cameras = app->cameras;
  }
  answerJson(res, jsonOf([&cameras](cv::FileStorage& out) {
               out << "cameras" << "[";
               for (const Camera& camera : cameras) {
                 out << "{";
                 cv::write(out, "name", camera.name);  // as a text, as in getStreams
                 out << "frame_size" << "[" << camera.frameSize.width << camera.frameSize.height
                     << "]";
                 out << "R" << cv::Mat(camera.poseW2C.R);
                 out << "T" << "[" << camera.poseW2C.T[0] << camera.poseW2C.T[1]
                     << camera.poseW2C.T[2] << "]";
                 out << "}";
               }
               out << "]";
             }));
}

void HTTPCtrl::getApp(httplib::Response& res) {
  const int drawInfo = app->getDrawInfo() ? 1 : 0;
  const int enabled = app->getLinearRegress().isEnabled() ? 1 : 0;
  answerJson(res, jsonOf([&](cv::FileStorage& out) {
               out << "app" << "{" << "draw_info" << drawInfo;
               out << "linear_regress" << "{" << "enabled" << enabled << "}";
               out << "}";
             }));
}

// ---------------------------------------------------------------------------------------------
// Routes that change the application

void HTTPCtrl::answerBusy(httplib::Response& res, const std::string& message) {
  // A storm of requests is refused many times a second: the log shows one in a hundred.
  LOG_EVERY_N(WARNING, 100) << "Answered 503 (" << google::COUNTER << " so far): " << message;
  res.status = 503;
  res.set_content(message, "text/plain");
}

bool HTTPCtrl::setViewCameras(const std::vector<Camera>& cameras) {
  for (const auto& stream : app->tesmoStreams) {
    const bool bChanged = stream->changeInTurn([&cameras](TesmoViewGenerator& gen) {
      gen.getCameras() = cameras;
      prepareView(gen);
    });
    if (!bChanged) return false;
    trimFreedMemory();
  }
  return true;
}

void HTTPCtrl::configure(const httplib::Request& req, httplib::Response& res) {
  cv::FileStorage fs;
  std::string name;
  if (!parseNamedReq(req, res, fs, &name)) return;
  const auto& views = app->tesmoStreams;
  const auto it = std::find_if(views.begin(), views.end(), [&](const auto& stream) {
    return stream->getName() == name;
  });
  if (it == views.end()) {
    badRequest(res, "Can'r find stream \"" + name + "\"");
    return;
  }
  const std::string badMode = modeRefusal(fs["mode"]);
  if (!badMode.empty()) {
    badRequest(res, badMode);
    return;
  }

  const auto place = admitChange(changers, res);
  if (!place) return;
  std::string refused;
  const bool bTurn = (*it)->changeInTurn([&](TesmoViewGenerator& gen) {
    // All or nothing: a refused request leaves the parameters as they were.
    try {
      gen.readParams(fs.root());
    } catch (const std::exception& e) {
      refused = e.what();
      return;
    }
    prepareView(gen);
  });
  if (!bTurn) {
    answerBusy(res, kStopping);
    return;
  }
  if (!refused.empty()) {
    badRequest(res, "Bad parameters: " + refused);
    return;
  }
  trimFreedMemory();
  // The view keeps its new parameters whether they reach the file or not.
  const std::string notSaved = app->saveUserGenSettings();
  if (!notSaved.empty()) {
    answerNotSaved(res, notSaved);
    return;
  }
  res.status = 200;
}

void HTTPCtrl::addCameraRotation(const httplib::Request& req, httplib::Response& res) {
  cv::FileStorage fs;
  std::string name;
  if (!parseNamedReq(req, res, fs, &name)) return;
  // Angles in degrees, of any size that a float holds; anything else (not a number, not finite)
  // is refused before a change.
  float degrees[3] = {0.f, 0.f, 0.f};
  try {
    readKey(fs.root(), "/add_camera_rotation", "d_pitch", degrees[0]);
    readKey(fs.root(), "/add_camera_rotation", "d_yaw", degrees[1]);
    readKey(fs.root(), "/add_camera_rotation", "d_roll", degrees[2]);
  } catch (const std::exception& e) {
    badRequest(res, std::string("Bad parameters: ") + e.what());
    return;
  }
  cv::Vec3f rotation;
  for (int i = 0; i < 3; ++i) {
    rotation[i] = static_cast<float>(static_cast<double>(degrees[i]) * 0.017453292519943295);
  }
  cv::Matx33f rRod;
  cv::Rodrigues(rotation, rRod);

  const auto place = admitChange(changers, res);
  if (!place) return;
  std::lock_guard<std::mutex> routeLock(camerasRouteMutex);
  std::vector<Camera> cameras;
  {
    std::lock_guard<std::mutex> lock(app->camerasMutex);
    const auto sel = std::find_if(app->cameras.begin(), app->cameras.end(),
                                  [&](const Camera& c) { return c.name == name; });
    if (sel == app->cameras.end()) {
      badRequest(res, "Can'r find camera \"" + name + "\"");
      return;
    }
    const cv::Matx33f rSel = sel->poseW2C.R;
    const cv::Matx33f delta = rSel.inv(cv::DECOMP_LU) * rRod * rSel;
    // A camera rotation that cannot be inverted gives no rotation; nothing is changed then.
    if (!cv::checkRange(delta)) {
      badRequest(res, "Can't turn camera \"" + name + "\": its rotation is not invertible");
      return;
    }
    for (auto it = sel; it != app->cameras.end(); ++it) it->poseW2C.R = it->poseW2C.R * delta;
    cameras = app->cameras;
  }
  if (!setViewCameras(cameras)) {
    answerBusy(res, kStopping);
    return;
  }

  const std::string& extFileName = app->getExtFileName();
  if (extFileName.empty()) {
    std::cout << "Can't save extrinsics\n" << std::flush;
    res.status = 200;
    return;
  }
  const std::string notSaved = saveExtrinsics(extFileName, cameras);
  if (!notSaved.empty()) {
    answerNotSaved(res, notSaved);
    return;
  }
  std::cout << "Saved extrinsics to " << extFileName << "\n" << std::flush;
  res.status = 200;
}

void HTTPCtrl::calibrate(const httplib::Request& req, httplib::Response& res) {
  cv::FileStorage fs;
  if (!parseReq(req, res, fs)) return;
  bool bReset = false;
  cv::read_bool(fs["reset"], bReset, false);
  const std::string script = calibScript;
  // Quoted, so that paths with blanks or shell syntax reach the script as one argument each.
  std::string command = "python3 " + shellQuote(script) + " " +
                        shellQuote(app->getConfigFileName()) + (bReset ? " -r" : " -c");
  const cv::FileNode pair = fs["pair"];
  if (pair.isSeq()) {
    std::vector<std::string> names;
    for (const cv::FileNode& element : pair) {
      names.push_back(element.isString() ? element.string() : std::string());
    }
    if (names.size() != 2) {
      badRequest(res, "Except two cameras");
      return;
    }
    // Quoted, so that a name reaches the script as one argument and never as shell syntax.
    command += " --cams=" + shellQuote(names[0]) + "," + shellQuote(names[1]);
  }

  const auto place = admitChange(changers, res);
  if (!place) return;
  LinearRegressGuard guard(app);
  if (!app->printCams()) {
    badRequest(res, "Can't save frames");
    return;
  }
  std::cout << "Runing: " << command << "\n" << std::flush;
  const int exitCode = runShellCommand(command);
  std::printf("%s exit code: %i\n", script.c_str(), exitCode);
  std::fflush(stdout);

  bool bRead = false;
  bool bViewsChanged = true;
  std::string why;
  {
    std::lock_guard<std::mutex> routeLock(camerasRouteMutex);
    std::vector<Camera> cameras;
    {
      std::lock_guard<std::mutex> lock(app->camerasMutex);
      cameras = app->cameras;
    }
    try {
      bRead = rereadCameras(app->getFS(), *app->frameStreams, cameras, &why);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (bRead) {
      applyScaleToIntrinsics(cameras, *app->frameStreams);
      {
        std::lock_guard<std::mutex> lock(app->camerasMutex);
        app->cameras = cameras;
      }
      bViewsChanged = setViewCameras(cameras);
    } else {
      LOG(WARNING) << "Can't read cameras after " << script << ": " << why
                   << "; the cameras are kept";
    }
  }

  if (!bViewsChanged) {
    answerBusy(res, kStopping);
  } else if (exitCode != 0) {
    badRequest(res, "Can't can't calibrate");
  } else if (!bRead) {
    badRequest(res, "Can't read cameras after calibration: " + why);
  } else {
    res.status = 200;
  }
}

void HTTPCtrl::linearRegress(const httplib::Request& req, httplib::Response& res) {
  cv::FileStorage fs;
  if (!parseReq(req, res, fs)) return;
  bool bEnabled = false;
  cv::read_bool(fs["enabled"], bEnabled, false);
  if (bEnabled) {
    app->enableLinearRegress();
  } else {
    app->disableLinearRegress();
  }
  res.status = 200;
}

}  // namespace tesmo
