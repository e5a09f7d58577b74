#include "tools/private/http_request_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <utility>

namespace tesmo {
namespace {

// The request head: all its bytes, its header lines, and any one line (the library's own limit
// of the request line and of a header line).
constexpr size_t kMaxHeaderBytes = size_t(64) << 10;
constexpr size_t kMaxHeaderLines = 100;
constexpr size_t kMaxLineBytes = 8192;
constexpr size_t kMaxChunkLineBytes = 1024;

// Whether `a` and `b` are the same text but for the case of ASCII letters.
bool equalsNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  return a.size() == n && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// `text` without the blanks (spaces and tabs) around it.
std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

// Reads `text` as a decimal number into *value, saturating at the largest uint64_t; false when
// it is empty or holds anything but digits.
bool readDecimal(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  *value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    *value = *value > (max - digit) / 10 ? max : *value * 10 + digit;
  }
  return true;
}

// Whether the path of `requestLine` decodes to one holding a NUL ("%00", or "%u0000" as the
// library decodes it): the file handler would open the path cut at the NUL and take the type from
// the name after it.
bool pathHoldsNul(const std::string& requestLine) {
  const size_t begin = requestLine.find(' ');
  if (begin == std::string::npos) return false;
  const size_t end = requestLine.find(' ', begin + 1);
  const std::string target = requestLine.substr(begin + 1, end - begin - 1);
  const std::string path = target.substr(0, target.find('?'));
  for (size_t at = path.find('%'); at != std::string::npos; at = path.find('%', at + 1)) {
    if (path.compare(at, 3, "%00") == 0 || path.compare(at, 6, "%u0000") == 0) return true;
  }
  return false;
}

}  // namespace

RequestReader::Progress RequestReader::scan(std::string& buf) {
  if (progress_ == Progress::Head) progress_ = scanHead(buf);
  if (progress_ == Progress::Body) {
    if (bChunked_) {
      progress_ = scanChunks(buf);
    } else if (buf.size() >= end_) {
      progress_ = Progress::Complete;
    }
  }
  return progress_;
}

RequestReader::Progress RequestReader::refuse(int status, std::string message) {
  refusalStatus_ = status;
  refusalMessage_ = std::move(message);
  return Progress::Refused;
}

RequestReader::Progress RequestReader::scanHead(std::string& buf) {
  for (;;) {
    const size_t nl = buf.find('\n', lineStart_);
    const size_t length = (nl == std::string::npos ? buf.size() : nl + 1) - lineStart_;
    if (length > kMaxLineBytes) {
      return refuse(lines_ == 0 ? 414 : 431, (lines_ == 0 ? "Request line" : "Header line") +
                                                 std::string(" over ") +
                                                 std::to_string(kMaxLineBytes) + " bytes");
    }
    if (lineStart_ + length > kMaxHeaderBytes) {
      return refuse(431, "Request head over " + std::to_string(kMaxHeaderBytes) + " bytes");
    }
    if (nl == std::string::npos) return Progress::Head;
    if (length < 2 || buf[nl - 1] != '\r') return refuse(400, "Head line not ended by CR LF");
    if (std::memchr(buf.data() + lineStart_, '\0', length) != nullptr) {
      return refuse(400, "NUL byte in the request head");
    }
    const bool bBlank = length == 2 && lines_ > 0;
    lineStart_ = nl + 1;
    if (bBlank) {
      end_ = lineStart_;
      return readHead(buf);
    }
    if (++lines_ > kMaxHeaderLines + 1) {
      return refuse(431, "More than " + std::to_string(kMaxHeaderLines) + " header lines");
    }
  }
}

RequestReader::Progress RequestReader::readHead(std::string& buf) {
  if (pathHoldsNul(buf.substr(0, buf.find('\n') - 1))) {
    return refuse(400, "Request path holding a NUL");
  }
  std::vector<std::string> lengths, codings, encodings, ranges;
  std::vector<std::pair<size_t, size_t>> removed;  // lines, as [begin, end)
  for (size_t pos = buf.find('\n') + 1; pos + 2 < end_;) {
    const size_t begin = pos;
    const size_t nl = buf.find('\n', pos);
    const std::string line = buf.substr(pos, nl - 1 - pos);
    pos = nl + 1;
    // A name holds no blank: a folded line or "Name :" would be read otherwise by the library.
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos || line.find_first_of(" \t") < colon) {
      return refuse(400, "Bad header line \"" + line.substr(0, 64) + "\"");
    }
    const std::string name = line.substr(0, colon);
    const std::string value = trimmed(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Length")) {
      lengths.push_back(value);
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      codings.push_back(value);
    } else if (equalsNoCase(name, "Content-Encoding") && !value.empty()) {
      encodings.push_back(value);
    } else if (equalsNoCase(name, "Expect") && equalsNoCase(value, "100-continue")) {
      bExpect_ = true;
      removed.emplace_back(begin, pos);
    } else if (equalsNoCase(name, "Range")) {
      ranges.push_back(value);
      removed.emplace_back(begin, pos);
    }
  }
  range_ = ranges.size() == 1 ? ranges[0] : std::string();
  // The library would send "100 Continue" once more, and apply a range to any answer.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    buf.erase(it->first, it->second - it->first);
    end_ -= it->second - it->first;
  }
  lineStart_ = end_;
  const Progress progress = frameBody(lengths, codings, encodings);
  bExpect_ = bExpect_ && progress == Progress::Body && (bChunked_ || end_ > chunkPos_);
  return progress;
}

// The body: chunked, as long as its one "Content-Length" says, or none. A value that the library
// would read otherwise (it takes the first of several, the first transfer coding over a length,
// and decodes "%" escapes in values) is refused.
RequestReader::Progress RequestReader::frameBody(const std::vector<std::string>& lengths,
                                                 const std::vector<std::string>& codings,
                                                 const std::vector<std::string>& encodings) {
  if (codings.size() > 1 || (!codings.empty() && !lengths.empty())) {
    return refuse(400, lengths.empty() ? "Several Transfer-Encoding headers"
                                       : "Content-Length together with Transfer-Encoding");
  }
  if (!codings.empty() && !equalsNoCase(codings[0], "chunked")) {
    return refuse(501, "Transfer-Encoding \"" + codings[0].substr(0, 64) +
                           "\" not supported: send the body chunked or with a Content-Length");
  }
  uint64_t length = 0;
  for (const std::string& value : lengths) {
    uint64_t n = 0;
    if (!readDecimal(value, &n)) {
      return refuse(400, "Bad Content-Length \"" + value.substr(0, 64) + "\"");
    }
    if (&value != &lengths[0] && n != length) {
      return refuse(400, "Content-Length headers that differ");
    }
    length = n;
  }
  if (length > maxBodyBytes_) {
    return refuse(413, "Request over " + std::to_string(maxBodyBytes_) + " bytes");
  }
  // The library would inflate the body in full before the body limit applies.
  for (const std::string& encoding : encodings) {
    if (!equalsNoCase(encoding, "identity")) {
      return refuse(415, "Content-Encoding \"" + encoding.substr(0, 64) +
                             "\" not accepted: send the body uncompressed");
    }
  }
  bChunked_ = !codings.empty();
  chunkPos_ = end_;
  end_ += length;
  return Progress::Body;
}

// Chunks as the library reads them: a size line (hexadecimal digits, maybe an extension after
// ";"), that many bytes and CR LF; a last chunk of size 0 ends the body, with no trailer lines.
RequestReader::Progress RequestReader::scanChunks(const std::string& buf) {
  const std::string tooLarge = "Request over " + std::to_string(maxBodyBytes_) + " bytes";
  for (;;) {
    if (bChunkData_) {
      if (buf.size() < chunkPos_ + chunkBytes_ + 2) return Progress::Body;
      if (buf.compare(chunkPos_ + chunkBytes_, 2, "\r\n") != 0) {
        return refuse(400, chunkBytes_ == 0 ? "Chunked body with trailer lines"
                                            : "Chunk not ended by CR LF");
      }
      chunkPos_ += chunkBytes_ + 2;
      bChunkData_ = false;
      if (chunkBytes_ == 0) {
        end_ = chunkPos_;
        return Progress::Complete;
      }
    }
    // The line is bounded whether it has come whole or in part.
    const size_t nl = buf.find('\n', chunkPos_);
    if ((nl == std::string::npos ? buf.size() : nl + 1) - chunkPos_ > kMaxChunkLineBytes) {
      return refuse(400, "Chunk size line over " + std::to_string(kMaxChunkLineBytes) + " bytes");
    }
    if (nl == std::string::npos) return Progress::Body;
    size_t digits = 0;
    while (std::isxdigit(static_cast<unsigned char>(buf[chunkPos_ + digits])) != 0) ++digits;
    const char after = buf[chunkPos_ + digits];
    if (digits == 0 || digits > 8 || (after != ';' && after != '\r') || buf[nl - 1] != '\r') {
      return refuse(400, "Bad chunk size line");
    }
    chunkBytes_ = std::stoull(buf.substr(chunkPos_, digits), nullptr, 16);
    // The chunk lines count as well: one byte of data per chunk would take six.
    if (chunkBytes_ > maxBodyBytes_ - bodyBytes_ || nl - end_ > 2 * maxBodyBytes_) {
      return refuse(413, tooLarge);
    }
    bodyBytes_ += chunkBytes_;
    chunkPos_ = nl + 1;
    bChunkData_ = true;
  }
}


// Reads one range of bytes ("bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX"); a LAST past
// the end is clipped to it. Several ranges, another unit or a malformed value ask for the whole.
RangeAsked readRange(const std::string& value, uint64_t size, uint64_t* first, uint64_t* last) {
  const std::string unit = "bytes=";
  const std::string text = trimmed(value);
  if (text.size() <= unit.size() || !equalsNoCase(text.substr(0, unit.size()), unit.c_str())) {
    return RangeAsked::Whole;
  }
  const std::string bounds = trimmed(text.substr(unit.size()));
  const size_t dash = bounds.find('-');
  if (dash == std::string::npos || bounds.find(',') != std::string::npos) return RangeAsked::Whole;
  uint64_t a = 0;
  uint64_t b = 0;
  const bool bFirst = readDecimal(bounds.substr(0, dash), &a);
  const bool bLast = readDecimal(bounds.substr(dash + 1), &b);
  if ((!bFirst && dash != 0) || (!bLast && dash + 1 != bounds.size()) || (!bFirst && !bLast) ||
      (bFirst && bLast && b < a)) {
    return RangeAsked::Whole;
  }
  if (!bFirst) {  // the last b bytes
    if (b == 0 || size == 0) return RangeAsked::None;
    *first = size - std::min(b, size);
    *last = size - 1;
    return RangeAsked::Part;
  }
  if (a >= size) return RangeAsked::None;
  *first = a;
  *last = bLast ? std::min(b, size - 1) : size - 1;
  return RangeAsked::Part;
}

}  // namespace tesmo
