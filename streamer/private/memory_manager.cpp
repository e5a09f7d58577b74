#include "streamer/private/memory_manager.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <boost/interprocess/exceptions.hpp>

#include "streamer/util.h"

namespace tesmo {

namespace bip = boost::interprocess;

namespace {

pthread_mutex_t* NativeMutex(SharedData* data) {
  return reinterpret_cast<pthread_mutex_t*>(&data->mutex);
}

pthread_cond_t* NativeCondition(SharedData* data) {
  return reinterpret_cast<pthread_cond_t*>(&data->condition);
}

// glibc marks a process-shared mutex by this bit of its kind and a process-shared condition by
// the lowest bit of its waiter word; pthread_mutex_init and pthread_cond_init write these words
// last, after clearing the rest. Boost's interprocess_mutex and interprocess_condition are such
// objects, made process-shared.
constexpr int kMutexKindProcessShared = 128;
constexpr unsigned kConditionProcessShared = 1;

// Whether the segment's creator has constructed its mutex and condition for use between
// processes. A new segment is zero-filled, which shows neither mark.
bool SyncObjectsConstructed(SharedData* data) {
  const int kind = __atomic_load_n(&NativeMutex(data)->__data.__kind, __ATOMIC_ACQUIRE);
  const unsigned wrefs = __atomic_load_n(&NativeCondition(data)->__data.__wrefs, __ATOMIC_ACQUIRE);
  return (kind & kMutexKindProcessShared) != 0 && (wrefs & kConditionProcessShared) != 0;
}

// Initialises *mutex process-shared and robust, so that a process that dies holding it leaves it
// to the next one that locks it instead of locking it for ever.
void InitRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int res = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (res != 0) throw bip::interprocess_exception(res);
}

// Initialises *condition process-shared, as Boost's interprocess_condition does.
void InitSharedCondition(pthread_cond_t* condition) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  const int res = pthread_cond_init(condition, &attr);
  pthread_condattr_destroy(&attr);
  if (res != 0) throw bip::interprocess_exception(res);
}

}  // namespace

SegmentLock::SegmentLock(SharedData* data, int timeout_ms) : mutex_(NativeMutex(data)) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  const int res = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &deadline);
  if (res == EOWNERDEAD) {
    // The holder died: the mutex is ours now, usable again once marked consistent.
    pthread_mutex_consistent(mutex_);
    owns_ = true;
  } else {
    owns_ = res == 0;
  }
}

SegmentLock::~SegmentLock() {
  if (owns_) pthread_mutex_unlock(mutex_);
}

MemoryManager::MemoryManager(const std::string& mem_id) : mem_id_(mem_id) {
  if (mem_id_.empty()) {
    // Boost's mutex, made robust like a segment's.
    shared_data_ = new SharedData();
    pthread_mutex_destroy(NativeMutex(shared_data_));
    InitRobustMutex(NativeMutex(shared_data_));
    return;
  }
  // Creating exclusively tells the creator apart from the processes that open an existing
  // segment; only the creator constructs the mutex and the condition.
  bool created = false;
  try {
    shm_obj_ = bip::shared_memory_object(bip::create_only, mem_id_.c_str(), bip::read_write);
    created = true;
  } catch (const bip::interprocess_exception& e) {
    if (e.get_error_code() != bip::already_exists_error) throw;
    shm_obj_ = bip::shared_memory_object(bip::open_only, mem_id_.c_str(), bip::read_write);
  }
  // Both sides set the size: an opener may come before the creator has done it, and a new
  // object is zero-filled.
  shm_obj_.truncate(sizeof(SharedData));
  region_ = bip::mapped_region(shm_obj_, bip::read_write, 0, sizeof(SharedData));
  shared_data_ = static_cast<SharedData*>(region_.get_address());
  if (created) {
    // Each object is initialised once, in place, its process-shared mark written last: an
    // opener that sees both marks finds them whole.
    InitRobustMutex(NativeMutex(shared_data_));
    InitSharedCondition(NativeCondition(shared_data_));
    return;
  }
  const int64_t start = now<std::chrono::steady_clock>();
  while (!SyncObjectsConstructed(shared_data_)) {
    if (now<std::chrono::steady_clock>() - start > kInitTimeoutMs) {
      throw std::runtime_error("Shared-memory segment \"" + mem_id_ +
                               "\" was not initialised by the process that created it");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

MemoryManager::~MemoryManager() {
  if (mem_id_.empty()) {
    delete shared_data_;
    return;
  }
  bip::shared_memory_object::remove(mem_id_.c_str());
}

}  // namespace tesmo
