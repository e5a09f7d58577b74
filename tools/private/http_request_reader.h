#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tesmo {

// The framing of one request, found as its bytes arrive: the head (the request line, the header
// lines and a blank line, each ended by CR LF), then the body its headers announce. What the
// library's parser would read differently is refused, so that the request the library reads
// from the replayed bytes ends where this one ends. The head holds at most 64 KiB in at most 100
// header lines of at most 8 KiB each (the request line included); a chunk-size line at most
// 1 KiB. Refusals: 400 for malformed or conflicting framing, 413 for a body over the limit, 414
// for a long request line, 415 for a compressed body, 431 for a large head, 501 for a transfer
// coding other than chunked.
//
//   RequestReader reader(maxBodyBytes);
//   buf += bytes;  // as they come
//   if (reader.scan(buf) == RequestReader::Progress::Complete) serve(buf, reader.requestBytes());
class RequestReader {
 public:
  enum class Progress { Head, Body, Complete, Refused };

  explicit RequestReader(size_t maxBodyBytes = 0) : maxBodyBytes_(maxBodyBytes) {}

  // Scans what `buf` holds beyond what earlier calls saw: `buf` holds the request from its first
  // byte and, maybe, what the client sent after it.
  Progress scan(std::string& buf);

  // The request's bytes at the start of the buffer, once Complete.
  size_t requestBytes() const { return end_; }
  // Whether the client waits for "100 Continue" before it sends the body, once its head has
  // been read ("Expect: 100-continue" and a body); the line is removed from the head.
  bool expectsContinue() const { return bExpect_; }
  // The value of the request's one "Range" header, once its head has been read; empty when it
  // has none or several. The line is removed from the head.
  const std::string& range() const { return range_; }
  // Status and message of the answer, once Refused.
  int refusalStatus() const { return refusalStatus_; }
  const std::string& refusalMessage() const { return refusalMessage_; }

 private:
  Progress scanHead(std::string& buf);
  // Once the head's end is found.
  Progress readHead(std::string& buf);
  Progress frameBody(const std::vector<std::string>& lengths,
                     const std::vector<std::string>& codings,
                     const std::vector<std::string>& encodings);
  Progress scanChunks(const std::string& buf);
  Progress refuse(int status, std::string message);

  size_t maxBodyBytes_;
  Progress progress_ = Progress::Head;
  size_t lineStart_ = 0;  // of the head's line being scanned
  size_t lines_ = 0;      // of the head scanned, the request line included
  size_t end_ = 0;        // of the head, then of the request (of the head while chunks come)
  bool bChunked_ = false;
  size_t chunkPos_ = 0;  // where the next chunk's size line or data begins
  bool bChunkData_ = false;
  uint64_t chunkBytes_ = 0;  // of the chunk whose data comes next
  uint64_t bodyBytes_ = 0;   // data of the chunks so far
  bool bExpect_ = false;
  std::string range_;
  int refusalStatus_ = 0;
  std::string refusalMessage_;
};

// What a "Range" header asks of an answer of `size` bytes.
enum class RangeAsked {
  Whole,  // no single range of bytes that can be read: the whole answer
  Part,   // the bytes [*first, *last], within the answer
  None,   // a range that starts past the end
};

// Reads one range of bytes ("bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX"); a LAST past
// the end is clipped to it. Several ranges, another unit or a malformed value ask for the whole.
RangeAsked readRange(const std::string& value, uint64_t size, uint64_t* first, uint64_t* last);

}  // namespace tesmo
