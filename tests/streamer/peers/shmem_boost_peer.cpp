// A writer for the "shmem" source that links nothing of tesmo, only the segment's layout and
// Boost.Interprocess: it creates the segment, constructs its mutex and condition in place and
// writes the frames of "shmem_peer write NAME COUNT PERIOD_MS ROWS COLS".

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

namespace {

namespace bip = boost::interprocess;

struct Segment {
  int32_t shape[4];
  int32_t dtype;
  int32_t reserved;
  int64_t timestamp;
  int64_t index;
  bip::interprocess_mutex mutex;
  bip::interprocess_condition condition;
  uint32_t offset;
  uint8_t buf[size_t(2) * 1920 * 1208 * 3];
};
static_assert(sizeof(Segment) == 13916296, "segment size");

int Write(const char* name, int count, int period_ms, int rows, int cols) {
  bip::shared_memory_object shm(bip::create_only, name, bip::read_write);
  shm.truncate(sizeof(Segment));
  bip::mapped_region region(shm, bip::read_write, 0, sizeof(Segment));
  Segment& seg = *new (region.get_address()) Segment;
  const size_t row = size_t(cols) * 3;
  for (int i = 0; i < count; ++i) {
    uint8_t* dst = seg.buf + (i % 2) * rows * row;
    for (size_t k = 0; k < rows * row; ++k) {  // byte (y, k) = 7y + 3k + 11 seed
      dst[k] = static_cast<uint8_t>((k / row * 7 + k % row * 3 + (i % 256) * 11) & 0xFF);
    }
    bip::scoped_lock<bip::interprocess_mutex> lock(seg.mutex);
    const int32_t shape[4] = {1, rows, cols, 3};
    std::copy(shape, shape + 4, seg.shape);
    seg.dtype = 0;
    seg.timestamp = 1000 + i;
    seg.index = i;
    seg.offset = static_cast<uint32_t>((i % 2) * rows * row);
    seg.condition.notify_one();
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "write") {
    return Write(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                 std::stoi(argv[6]));
  }
  std::fprintf(stderr, "usage: shmem_boost_peer write NAME COUNT PERIOD_MS ROWS COLS\n");
  return 3;
}
