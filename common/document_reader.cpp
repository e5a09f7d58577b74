#include "common/document_reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/document_checks.h"

namespace tesmo {
namespace {

// Stack that OpenCV 4.6's readers take for one level that documentNestingBound counts: 400 bytes
// for an XML element, 256 for a YAML level, 160 for a JSON one, measured alike in the Release
// and the AddressSanitizer builds (OpenCV's own code is not instrumented); 1 KiB leaves a margin
// of 2.5. The readers' other use of the stack is some 25 kB, far within kParseStackBase.
constexpr size_t kParseStackPerLevel = 1024;
constexpr size_t kParseStackBase = size_t(8) << 20;
// Counted levels beyond which a document is refused unparsed: their stack would pass 1 GiB.
constexpr size_t kMaxCountedNesting = (size_t(1) << 30) / kParseStackPerLevel;

[[noreturn]] void refuseDocument(const std::string& path, const std::string& why) {
  throw std::runtime_error("File \"" + path + "\" can't be read: " + why);
}

// The file that OpenCV's reader opens for `path`: the name before a last "?" (parameters follow
// it), none for a path of more than one line; gzip-compressed when the name's last "." starts
// "gz" or "gz" and a digit (a compression level, not part of the name).
struct DocumentFile {
  std::string name;
  bool bGzip = false;
};

DocumentFile documentFile(const std::string& path) {
  DocumentFile file;
  if (path.find('\n') != std::string::npos) return file;
  file.name = path.substr(0, path.find_last_of('?'));
  const size_t dot = file.name.find_last_of('.');
  const std::string suffix = dot == std::string::npos ? "" : file.name.substr(dot + 1);
  file.bGzip = suffix == "gz" || (suffix.size() == 3 && suffix.compare(0, 2, "gz") == 0 &&
                                  std::isdigit(static_cast<unsigned char>(suffix[2])));
  if (file.bGzip && suffix.size() == 3) file.name.pop_back();
  return file;
}

// Appends what `read` (a read(2)-like function: bytes read, 0 at the end, -1 on an error) gives
// to `text` until the end or until text passes kMaxDocumentBytes; false on an error.
template <typename Read>
bool readBounded(Read read, std::string* text) {
  char buf[65536];
  long n = 0;
  while (text->size() <= kMaxDocumentBytes && (n = read(buf, sizeof(buf))) > 0) {
    text->append(buf, size_t(n));
  }
  return n >= 0;
}

// Closes a file descriptor when it goes, unless released.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Opens `file` for reading: its descriptor, or -1 when it cannot be opened. An open that a signal
// interrupts (a FIFO's open waits for a writer) is the document's failure: opening it again
// would wait again, and the signal was most likely meant to end the wait.
int openFile(const DocumentFile& file, const std::string& path) {
  const int fd = ::open(file.name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == EINTR) refuseDocument(path, "interrupted while opening it");
  return fd;
}

// Why a read failed with errno `error`.
std::string readError(int error) {
  return error == EINTR ? "interrupted while reading it" : std::strerror(error);
}

// Reads the gzip-compressed document on `fd` uncompressed (gzread also takes an uncompressed one
// as it stands). A stream cut short reads as a clean end to gzread: only gzerror tells.
void readCompressed(FileCloser* fd, const std::string& path, std::string* text) {
  std::unique_ptr<gzFile_s, int (*)(gzFile)> in(gzdopen(fd->fd, "rb"), &gzclose);
  if (!in) refuseDocument(path, "no memory to uncompress it");
  fd->release();
  std::string why;
  const auto read = [&](char* buf, size_t size) -> long {
    const int n = gzread(in.get(), buf, static_cast<unsigned>(size));
    if (n > 0) return static_cast<long>(n);
    const int error = errno;
    int code = Z_OK;
    // zlib's message, after the "<fd:N>: " that names the descriptor.
    std::string message = gzerror(in.get(), &code);
    message.erase(0, message.find(": ") == std::string::npos ? 0 : message.find(": ") + 2);
    if (n < 0) {
      why = code == Z_ERRNO ? readError(error) : message;
    } else if (code != Z_OK) {
      why = "its compressed data is cut short (" + message + ")";
    }
    return why.empty() ? n : -1;
  };
  if (!readBounded(read, text)) refuseDocument(path, why);
}

void readPlain(int fd, const std::string& path, std::string* text) {
  int error = 0;
  const auto read = [&](char* buf, size_t size) -> long {
    const ssize_t n = ::read(fd, buf, size);
    error = n < 0 ? errno : 0;
    return static_cast<long>(n);
  };
  if (!readBounded(read, text)) refuseDocument(path, readError(error));
}

// Reads `file` as OpenCV's reader does, a compressed one uncompressed; false when it cannot be
// opened. An error in reading it throws std::runtime_error naming `path`: OpenCV would parse the
// part before the error unchecked.
bool readDocument(const DocumentFile& file, const std::string& path, std::string* text) {
  FileCloser fd{openFile(file, path)};
  if (fd.fd < 0) return false;
  if (file.bGzip) {
    readCompressed(&fd, path, text);
  } else {
    readPlain(fd.fd, path, text);
  }
  return true;
}

struct ParseJob {
  cv::FileStorage* fs;
  const std::string* text;
  bool bOpened;
  std::exception_ptr error;
};

void* runParseJob(void* arg) {
  ParseJob* job = static_cast<ParseJob*>(arg);
  try {
    job->bOpened = job->fs->open(*job->text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

// fs.open of `text` in memory on a thread of `stackBytes` stack; what it throws is thrown here.
bool parseOnThread(cv::FileStorage& fs, const std::string& text, size_t stackBytes,
                   const std::string& path) {
  ParseJob job{&fs, &text, false, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &runParseJob, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    refuseDocument(path, "no thread of " + std::to_string(stackBytes >> 20) +
                             " MiB stack to parse it: " + std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return job.bOpened;
}

// OpenCV's memory reader names the buffer in a parse error where its file reader names the file:
// the part of a one-line buffer before a last "?", nothing for a longer one. The length of that
// name at the start of e.func, or npos for another error.
size_t bufferNameLength(const cv::Exception& e, const std::string& text) {
  const std::string shown(text.c_str());  // the reader stops at a NUL byte
  const std::string name =
      shown.find('\n') != std::string::npos ? "" : shown.substr(0, shown.find_last_of('?'));
  const bool bNamed =
      e.code == cv::Error::StsParseError && e.func.compare(0, name.size() + 1, name + "(") == 0;
  return bNamed ? name.size() : std::string::npos;
}

}  // namespace

bool openDocument(cv::FileStorage& fs, const std::string& path) {
  const DocumentFile file = documentFile(path);
  std::string text;
  // Only a file that cannot be opened at all is left to OpenCV, which reports it (a path of more
  // lines than one included).
  if (!readDocument(file, path, &text)) return fs.open(path, cv::FileStorage::READ);
  fs.release();
  if (text.empty()) refuseDocument(path, "it is empty");
  if (text.size() > kMaxDocumentBytes) {
    refuseDocument(path, "it is longer than " + std::to_string(kMaxDocumentBytes >> 20) + " MiB" +
                             (file.bGzip ? " uncompressed" : ""));
  }
  const size_t bound = documentNestingBound(text);
  if (bound > kMaxCountedNesting) {
    refuseDocument(path, "it may nest " + std::to_string(bound) + " levels deep, more than " +
                             std::to_string(kMaxCountedNesting) +
                             " (brackets, XML elements and indentation)");
  }
  bool bOpened = false;
  try {
    bOpened = parseOnThread(fs, text, kParseStackBase + bound * kParseStackPerLevel, path);
  } catch (const cv::Exception& e) {
    const size_t named = bufferNameLength(e, text);
    if (named == std::string::npos) throw;
    throw cv::Exception(e.code, e.err, file.name + e.func.substr(named), e.file, e.line);
  }
  try {
    const size_t depth = documentDepth(fs);
    if (depth > kMaxDocumentNesting) {
      refuseDocument(path, "it nests " + std::to_string(depth) + " levels deep, more than " +
                               std::to_string(kMaxDocumentNesting));
    }
    const std::string wide = wideIntegerReason(fs, text);
    if (!wide.empty()) refuseDocument(path, wide);
  } catch (...) {
    fs.release();
    throw;
  }
  return bOpened;
}

}  // namespace tesmo
