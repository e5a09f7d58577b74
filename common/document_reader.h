#pragma once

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
// a few megabytes at most; OpenCV parses 64 MiB in about a second.
constexpr size_t kMaxDocumentBytes = size_t(64) << 20;

// Opens the document `path` for reading into `fs`, as fs.open(path, cv::FileStorage::READ) does
// (the format taken from the content, a name ending in ".gz" read as gzip-compressed), reading
// the file once. OpenCV's readers recurse once per level of nesting, so the document is parsed
// on a thread whose stack holds the nesting that documentNestingBound allows. Throws
// std::runtime_error naming the file, "File \"<path>\" can't be read: ...", for a document that
// is empty, one longer than kMaxDocumentBytes (an endless one included), one whose bound would
// need a stack of more than 1 GiB, one that nests deeper than kMaxDocumentNesting, one whose
// reading fails midway or whose compressed data does not end as it should, one with an integer
// that does not fit an int (naming its line and key), and for an open or a read that a signal
// interrupts (a FIFO waits for a writer; it is not retried); fs is then closed. OpenCV's errors
// pass as its file reader raises them. A file that cannot be opened for another reason is left
// to fs.open, which reports it.
bool openDocument(cv::FileStorage& fs, const std::string& path);

}  // namespace tesmo
