#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

namespace tesmo {

// Deepest nesting of maps and sequences (the top-level map counting as one) that a document read
// through openDocument may hold: the readers of this system recurse once per level, and its
// documents nest a few levels deep.
constexpr size_t kMaxDocumentNesting = 4096;

// Longest document, in bytes after decompression, that openDocument reads: the documents of this
// system (configurations, calibration with the poses of some thousand views, user settings) hold
// a few megabytes at most; OpenCV parses 64 MiB in a few seconds.
constexpr size_t kMaxDocumentBytes = size_t(64) << 20;

// Opens the document `path` for reading into `fs`, as fs.open(path, cv::FileStorage::READ) does
// (the format taken from the content, a name ending in ".gz" read as gzip-compressed), reading
// the file once and parsing it as parseDocument does. Throws std::runtime_error naming the file,
// "File \"<path>\" can't be read: ...", for every refusal of parseDocument and for a document
// longer than kMaxDocumentBytes (an endless one included), one whose reading fails midway or
// whose compressed data does not end as it should, and an open or a read that a signal
// interrupts (a FIFO waits for a writer; it is not retried); fs is then closed. A file that
// cannot be opened for another reason is left to fs.open, which reports it (false, or OpenCV's
// error).
bool openDocument(cv::FileStorage& fs, const std::string& path);

// Parses `text`, a whole document held in memory (YAML, XML or JSON, as its content says), into
// fs, which is closed first. Throws std::runtime_error "<name> can't be read: <why>" for a
// document that is empty, longer than kMaxDocumentBytes, holds a pattern on which OpenCV's reader
// crashes or never returns (parserTrapReason of common/document_checks.h), would need a parse
// stack of more than 1 GiB, nests deeper than kMaxDocumentNesting, or holds an integer that does
// not fit an int (naming its line and key); and for a parse that has not ended by
// parseDeadline(text.size()) (or when too many earlier ones are still running, see stuckParses).
// fs is then closed. OpenCV's parse errors pass as cv::Exception, `name` standing where OpenCV
// would name the buffer.
// The parse runs on a thread of its own, whose stack holds the document's nesting; a parse that
// passes its deadline is left running on its thread at the lowest scheduling priority, with its
// own copy of the text (a stuck OpenCV parser cannot be stopped safely), and is counted by
// stuckParses until it ends, if ever. Any thread. E.g. for an HTTP request's JSON body:
//   cv::FileStorage fs;
//   parseDocument(fs, body, "The request's body");  // "The request's body can't be read: ..."
bool parseDocument(cv::FileStorage& fs, std::string text, const std::string& name);

// How long a parse of a document of `bytes` bytes may take before the document is refused:
// 5 s, plus 1 s per MiB. OpenCV parses some 25 MiB a second on an idle core, 5 on a machine
// loaded four times over; the margin covers a heavier load and a sanitizer build. A
// ScopedParseDeadline replaces it while it lives.
std::chrono::milliseconds parseDeadline(size_t bytes);

// Parses whose deadline has passed and whose thread still runs. While kMaxStuckParses of them run,
// parseDocument refuses every document at once instead of starting another such thread.
size_t stuckParses();
constexpr size_t kMaxStuckParses = 8;

// For tests: while it lives, every parse's deadline is `deadline`, whatever the document's size.
// Create and destroy it while no parse runs; scopes nest.
class ScopedParseDeadline {
 public:
  explicit ScopedParseDeadline(std::chrono::milliseconds deadline);
  ~ScopedParseDeadline();
  ScopedParseDeadline(const ScopedParseDeadline&) = delete;
  ScopedParseDeadline& operator=(const ScopedParseDeadline&) = delete;

 private:
  long long previous_;  // ms; negative: none
};

}  // namespace tesmo
