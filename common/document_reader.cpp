#include "common/document_reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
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

// parseDeadline: a floor for small documents, and a time per MiB.
constexpr std::chrono::milliseconds kParseDeadlineFloor(5000);
constexpr std::chrono::milliseconds kParseDeadlinePerMiB(1000);

// The deadline of every parse while a ScopedParseDeadline lives, in ms; negative: none.
std::atomic<long long> gDeadlineOverride{-1};
// Parses abandoned at their deadline whose thread still runs.
std::atomic<size_t> gStuckParses{0};

[[noreturn]] void refuse(const std::string& subject, const std::string& why) {
  throw std::runtime_error(subject + " can't be read: " + why);
}

std::string fileSubject(const std::string& path) { return "File \"" + path + "\""; }

[[noreturn]] void refuseDocument(const std::string& path, const std::string& why) {
  refuse(fileSubject(path), why);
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

// One parse of a document's text on a thread of its own, shared by the caller and the thread: a
// parse that passes its deadline is left to the thread, which keeps the text and the storage
// alive until it ends, if ever.
struct ParseJob {
  explicit ParseJob(std::string text) : text(std::move(text)) {}
  const std::string text;
  cv::FileStorage fs;
  bool bOpened = false;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable done;
  bool bDone = false;       // under mutex: the parse has ended
  bool bAbandoned = false;  // under mutex: the caller has given up waiting
};

// The thread's body; `arg` is a heap-allocated shared pointer to the job, which it owns.
void* runParseJob(void* arg) {
  const std::unique_ptr<std::shared_ptr<ParseJob>> holder(
      static_cast<std::shared_ptr<ParseJob>*>(arg));
  ParseJob& job = **holder;
  try {
    job.bOpened = job.fs.open(job.text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  } catch (...) {
    job.error = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(job.mutex);
  job.bDone = true;
  if (job.bAbandoned) --gStuckParses;
  job.done.notify_one();
  return nullptr;
}

std::string millisecondsText(std::chrono::milliseconds ms) {
  return std::to_string(static_cast<long long>(ms.count())) + " ms";
}

// Runs the job on a thread of `stackBytes` stack and waits for it until `deadline` has passed.
// A parse that has not ended by then is left running, detached, at the idle scheduling priority
// (it only gets a core that nothing else wants), and the document is refused.
void parseWithin(const std::shared_ptr<ParseJob>& job, size_t stackBytes,
                 std::chrono::milliseconds deadline, const std::string& subject) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  auto* arg = new std::shared_ptr<ParseJob>(job);
  if (rc == 0) rc = pthread_create(&thread, &attr, &runParseJob, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    refuse(subject, "no thread of " + std::to_string(stackBytes >> 20) +
                        " MiB stack to parse it: " + std::strerror(rc));
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  if (job->done.wait_for(lock, deadline, [&] { return job->bDone; })) {
    lock.unlock();
    pthread_join(thread, nullptr);
    return;
  }
  job->bAbandoned = true;
  ++gStuckParses;
  lock.unlock();
  const sched_param idle{};
  pthread_setschedparam(thread, SCHED_IDLE, &idle);
  pthread_detach(thread);
  refuse(subject, "its parse has not ended within " + millisecondsText(deadline) +
                      " (OpenCV's reader may loop on it)");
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

// Refuses a document longer than kMaxDocumentBytes.
void checkLength(const std::string& subject, size_t bytes, bool bCompressed) {
  if (bytes > kMaxDocumentBytes) {
    refuse(subject, "it is longer than " + std::to_string(kMaxDocumentBytes >> 20) + " MiB" +
                        (bCompressed ? " uncompressed" : ""));
  }
}

// What is checked before a document's text is parsed; its documentNestingBound.
size_t checkText(const std::string& text, const std::string& subject) {
  if (text.empty()) refuse(subject, "it is empty");
  checkLength(subject, text.size(), false);
  const std::string trap = parserTrapReason(text);
  if (!trap.empty()) refuse(subject, trap);
  const size_t bound = documentNestingBound(text);
  if (bound > kMaxCountedNesting) {
    refuse(subject, "it may nest " + std::to_string(bound) + " levels deep, more than " +
                        std::to_string(kMaxCountedNesting) +
                        " (brackets, XML elements and indentation)");
  }
  const size_t stuck = stuckParses();
  if (stuck >= kMaxStuckParses) {
    refuse(subject, std::to_string(stuck) +
                        " parses of earlier documents have passed their deadline and still run; "
                        "no more are started");
  }
  return bound;
}

// parseDocument, `subject` starting a refusal and `name` standing for the buffer in OpenCV's
// parse errors.
bool parseText(cv::FileStorage& fs, std::string text, const std::string& subject,
               const std::string& name) {
  fs.release();
  const size_t stackBytes = kParseStackBase + checkText(text, subject) * kParseStackPerLevel;
  const auto job = std::make_shared<ParseJob>(std::move(text));
  try {
    parseWithin(job, stackBytes, parseDeadline(job->text.size()), subject);
    if (job->error) std::rethrow_exception(job->error);
  } catch (const cv::Exception& e) {
    const size_t named = bufferNameLength(e, job->text);
    if (named == std::string::npos) throw;
    throw cv::Exception(e.code, e.err, name + e.func.substr(named), e.file, e.line);
  }
  const size_t depth = documentDepth(job->fs);
  if (depth > kMaxDocumentNesting) {
    refuse(subject, "it nests " + std::to_string(depth) + " levels deep, more than " +
                        std::to_string(kMaxDocumentNesting));
  }
  const std::string wide = wideIntegerReason(job->fs, job->text);
  if (!wide.empty()) refuse(subject, wide);
  fs = job->fs;
  return job->bOpened;
}

}  // namespace

bool openDocument(cv::FileStorage& fs, const std::string& path) {
  fs.release();
  const DocumentFile file = documentFile(path);
  std::string text;
  // Only a file that cannot be opened at all is left to OpenCV, which reports it (a path of more
  // lines than one included).
  if (!readDocument(file, path, &text)) return fs.open(path, cv::FileStorage::READ);
  checkLength(fileSubject(path), text.size(), file.bGzip);
  return parseText(fs, std::move(text), fileSubject(path), file.name);
}

bool parseDocument(cv::FileStorage& fs, std::string text, const std::string& name) {
  return parseText(fs, std::move(text), name, name);
}

std::chrono::milliseconds parseDeadline(size_t bytes) {
  const long long scoped = gDeadlineOverride.load();
  if (scoped >= 0) return std::chrono::milliseconds(scoped);
  const auto perMiB = kParseDeadlinePerMiB.count();
  return kParseDeadlineFloor +
         std::chrono::milliseconds(static_cast<long long>(bytes >> 10) * perMiB / 1024);
}

size_t stuckParses() { return gStuckParses.load(); }

ScopedParseDeadline::ScopedParseDeadline(std::chrono::milliseconds deadline)
    : previous_(gDeadlineOverride.exchange(static_cast<long long>(deadline.count()))) {}

ScopedParseDeadline::~ScopedParseDeadline() { gDeadlineOverride.store(previous_); }

}  // namespace tesmo
