// The HTTP server's pure readers: the request reader's framing and the JSON guard that a body
// passes before OpenCV parses it.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tools/private/http_request_reader.h"
#include "tools/private/json_guard.h"

namespace tesmo {
namespace {

using Progress = RequestReader::Progress;

// What the reader makes of `request`, given whole (bytewise false) or one byte at a time.
Progress readRequest(const std::string& request, bool bBytewise) {
  RequestReader reader(/*maxBodyBytes=*/1 << 20);
  std::string buf;
  Progress progress = Progress::Head;
  for (size_t i = 0; i < request.size() && progress != Progress::Refused;) {
    const size_t n = bBytewise ? 1 : request.size();
    buf.append(request, i, n);
    i += n;
    progress = reader.scan(buf);
  }
  return progress;
}

// A chunk-size line is bounded (1 KiB with its CR LF) whether it comes in one piece or byte by
// byte, its extension included.
TEST(RequestReader, BoundsChunkSizeLines) {
  const std::string head = "POST /get_app HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string rest = "\r\nx\r\n0\r\n\r\n";
  struct Case {
    std::string name, request;
    Progress progress;
  };
  const std::vector<Case> cases = {
      {"short extension", head + "1;a=b" + rest, Progress::Complete},
      {"line of 1024 bytes", head + "1;" + std::string(1020, 'e') + rest, Progress::Complete},
      {"line of 1025 bytes", head + "1;" + std::string(1021, 'e') + rest, Progress::Refused},
      {"line of 2004 bytes", head + "1;" + std::string(2000, 'e') + rest, Progress::Refused},
      {"unended line", head + "1;" + std::string(3000, 'e'), Progress::Refused},
  };
  for (const Case& c : cases) {
    for (const bool bBytewise : {false, true}) {
      SCOPED_TRACE(c.name + (bBytewise ? ", byte by byte" : ", whole"));
      EXPECT_EQ(readRequest(c.request, bBytewise), c.progress);
    }
  }
}

// Bodies before and after OpenCV parses them: refused unparsed (refusal), a number that does not
// fit (badNumber), or let through. Names and texts may hold any digits and "$base64$" after their
// start; numbers count outside strings as OpenCV reads them (no escapes in a key, comments
// skipped); a string value that begins with "$base64$" is refused wherever it stands.
TEST(JsonGuard, LooksAtNumbersOutsideStringsAndRefusesBase64Values) {
  const std::string base64 = "\"$base64$" + std::string(100, 'A') + "\"";
  struct Case {
    std::string body;
    bool bRefused;
    std::string badNumber;
  };
  const std::vector<Case> cases = {
      {R"({"name": "view_3024120114", "num_bands_blend": 2})", false, ""},
      {R"({"name": "cam_12345678901", "d_yaw": -1.5e2})", false, ""},
      {R"({"k99999999999": 1, "t": "x\"99999999999", "f": true})", false, ""},
      {"{/* 99999999999 */ \"a\": 1, // 1e999\n \"b\": [0x7fffffff, .5, ]}", false, ""},
      {R"({"name": "my$base64$view", "$base64$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA": 1})", false,
       ""},
      // OpenCV reads on after a CR between tokens at the next line.
      {"{\"a\": [1, 5,\r43, 99999999999,\n true]}", false, ""},
      {"{\"a\": 1,\r /*\n \"c\": 99999999999, \"d\": \"*/\"}", false, "99999999999"},
      {R"({"a": 4294967396})", false, "4294967396"},
      {R"({"a\": 0, "view_size": [4294967616, 400]})", false, "4294967616"},
      {R"({/*"*/"a": 99999999999})", false, "99999999999"},
      {R"({"a": 1e400})", false, "1e400"},
      {R"({"a": .inf})", false, ".inf"},
      {R"({"a": [1, -.NaN]})", false, "-.NaN"},
      // Bodies that the scan cannot follow: every byte counts.
      {R"({"a": "unended 99999999999)", false, "99999999999"},
      {R"({"a": 1} "b": 99999999999)", false, "99999999999"},
      {"{\"a\": " + base64 + "}", true, ""},
      {"{\"a\": {\"b\": [1, /* c */ " + base64 + "]}}", true, ""},
      {"{\"a\": 1 2, \"b\": " + base64 + "}", true, ""},
      {std::string("{\"a\": 1\0}", 9), true, ""},
      {"[1]", true, ""},
      {"{\"a\": " + std::string(64, '[') + "}", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const JsonBodyCheck check = checkJsonBody(c.body);
    EXPECT_EQ(!check.refusal.empty(), c.bRefused) << check.refusal;
    if (c.bRefused || !check.badNumber.empty()) {
      EXPECT_EQ(check.badNumber, c.badNumber);
      continue;
    }
    cv::FileStorage fs(c.body.substr(check.start), cv::FileStorage::READ |
                                                       cv::FileStorage::MEMORY |
                                                       cv::FileStorage::FORMAT_JSON);
    ASSERT_TRUE(fs.isOpened());
    std::string why, badNumber;
    EXPECT_EQ(checkParsedJson(fs.root(), check, &why, &badNumber), c.badNumber.empty()) << why;
    EXPECT_EQ(badNumber, c.badNumber);
    // A scan that found fewer numbers than OpenCV read lets nothing through.
    if (check.bFollowed && !check.values.empty()) {
      JsonBodyCheck fewer = check;
      fewer.values.pop_back();
      EXPECT_FALSE(checkParsedJson(fs.root(), fewer, &why, &badNumber));
    }
  }
}

}  // namespace
}  // namespace tesmo
