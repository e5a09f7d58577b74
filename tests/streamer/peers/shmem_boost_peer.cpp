// An independent writer for the "shmem" source, written from the segment's layout alone with
// Boost.Interprocess: it links nothing of tesmo. When it comes first it creates the segment and
// constructs its mutex and condition; otherwise it uses them as they are.
//
//   shmem_boost_peer write NAME COUNT PERIOD_MS ROWS COLS
//     publishes COUNT 8-bit 3-channel frames, pattern(i % 256) stamped 1000 + i with index i,
//     PERIOD_MS apart, the halves alternating, notify_one after each.
// The pattern: byte (y, k) of a row = (7y + 3k + 11 seed) & 0xFF, k = 3x + channel.
// Exit 0 on success, 3 on bad usage.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

namespace {

namespace bip = boost::interprocess;

constexpr size_t kBufSize = size_t(2) * 1920 * 1208 * 3;

// 13,916,296 bytes: header, mutex at 40, condition at 80, offset at 128, buf at 132.
struct Segment {
  int32_t shape[4];
  int32_t dtype;
  int32_t reserved;
  int64_t timestamp;
  int64_t index;
  bip::interprocess_mutex mutex;
  bip::interprocess_condition condition;
  uint32_t offset;
  uint8_t buf[kBufSize];
};
static_assert(sizeof(Segment) == 13916296, "segment size");

uint8_t PatternByte(int y, int k, int seed) {
  return static_cast<uint8_t>((y * 7 + k * 3 + seed * 11) & 0xFF);
}

// Maps the segment; constructs the mutex and the condition only when this call created it.
class Mapping {
 public:
  explicit Mapping(const char* name) {
    bool created = true;
    try {
      shm_ = bip::shared_memory_object(bip::create_only, name, bip::read_write);
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() != bip::already_exists_error) throw;
      shm_ = bip::shared_memory_object(bip::open_only, name, bip::read_write);
      created = false;
    }
    shm_.truncate(sizeof(Segment));
    region_ = bip::mapped_region(shm_, bip::read_write, 0, sizeof(Segment));
    segment_ = created ? new (region_.get_address()) Segment
                       : static_cast<Segment*>(region_.get_address());
  }
  Segment& operator*() { return *segment_; }

 private:
  bip::shared_memory_object shm_;
  bip::mapped_region region_;
  Segment* segment_ = nullptr;
};

int Write(const char* name, int count, int period_ms, int rows, int cols) {
  Mapping mapping(name);
  Segment& seg = *mapping;
  const size_t half = size_t(rows) * cols * 3;
  for (int i = 0; i < count; ++i) {
    uint8_t* dst = seg.buf + (i % 2) * half;
    for (int y = 0; y < rows; ++y) {
      for (int k = 0; k < cols * 3; ++k) {
        dst[size_t(y) * cols * 3 + k] = PatternByte(y, k, i % 256);
      }
    }
    {
      bip::scoped_lock<bip::interprocess_mutex> lock(seg.mutex);
      const int32_t shape[4] = {1, rows, cols, 3};
      std::memcpy(seg.shape, shape, sizeof(shape));
      seg.dtype = 0;
      seg.timestamp = 1000 + i;
      seg.index = i;
      seg.offset = static_cast<uint32_t>((i % 2) * half);
      seg.condition.notify_one();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 7) {
    return Write(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                 std::stoi(argv[6]));
  }
  std::fprintf(stderr,
               "usage: shmem_boost_peer write NAME COUNT PERIOD_MS ROWS COLS\n");
  return 3;
}
