// The HTTP server's pure readers: the request reader's framing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/private/http_request_reader.h"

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

}  // namespace
}  // namespace tesmo
