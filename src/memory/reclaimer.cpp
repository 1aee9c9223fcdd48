#include "memory/reclaimer.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace mapper::memory {

namespace {

// Long enough for a serving thread waiting on an arena's lock to take it, short enough that a
// registry's thousand slices are gone within a fraction of a second.
constexpr auto kPause = std::chrono::microseconds(100);

class Reclaimer {
 public:
  Reclaimer() {
    std::thread([this] { run(); }).detach();
  }

  void hand(Slice slice) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(slice));
      ++handed_;
    }
    wake_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t handed = handed_;
    wake_.wait(lock, [&] { return trimmed_ >= handed; });
  }

 private:
  // Works through the queue in turn, a slice of each, so that a small item handed later is not
  // held up behind a large one.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Slice slice = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool more = slice();
      if (!more) slice = nullptr;
      std::this_thread::sleep_for(kPause);
      lock.lock();
      if (more) {
        queue_.push_back(std::move(slice));
        continue;
      }
      ++done_;
      if (!queue_.empty()) continue;
      const std::uint64_t done = done_;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      trimmed_ = done;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Slice> queue_;
  std::uint64_t handed_ = 0;   // items handed so far
  std::uint64_t done_ = 0;     // of them, freed whole
  std::uint64_t trimmed_ = 0;  // of them, freed with the heap trimmed after
};

// Never destroyed: a structure may be dropped during the process's exit, after any static
// object would have gone, and its thread never ends.
Reclaimer& reclaimer() {
  static Reclaimer* const instance = new Reclaimer;
  return *instance;
}

}  // namespace

void reclaim(Slice slice) {
  reclaimer().hand(std::move(slice));
}

void waitReclaimed() {
  reclaimer().wait();
}

}  // namespace mapper::memory
