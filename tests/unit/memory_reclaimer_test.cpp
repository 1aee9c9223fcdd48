#include "memory/reclaimer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mapper {
namespace {

// Says on which thread it was destroyed.
struct Recorded {
  std::vector<std::thread::id>* threads;
  std::mutex* mutex;
  ~Recorded() {
    std::lock_guard lock(*mutex);
    threads->push_back(std::this_thread::get_id());
  }
};

// Whoever lets the container go last, a thread serving requests say, frees none of it: every
// element goes on the reclaimer's thread, however many slices that takes.
TEST(Reclaimer, TheLastReferenceHandsTheContainerOverWhole) {
  std::vector<std::thread::id> threads;
  std::mutex mutex;
  {
    std::shared_ptr<std::deque<Recorded>> held(new std::deque<Recorded>,
                                               memory::SlicedDelete<std::deque<Recorded>>{});
    for (std::size_t i = 0; i < 10 * memory::kSliceElements + 3; ++i)
      held->emplace_back(&threads, &mutex);
    std::jthread([view = held] {}).join();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(threads.empty());
  }
  memory::waitReclaimed();
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 10 * memory::kSliceElements + 3);
  for (const auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// Work handed later takes its turn between the slices of a large one rather than after it.
TEST(Reclaimer, TakesTurnsBetweenSlices) {
  constexpr int kGiveUp = 100000;
  std::atomic<bool> smallFreed = false;
  std::atomic<int> turns = 0;
  memory::reclaim([&] { return ++turns < kGiveUp && !smallFreed; });
  memory::reclaim([&] {
    smallFreed = true;
    return false;
  });
  memory::waitReclaimed();
  EXPECT_TRUE(smallFreed);
  EXPECT_LT(turns, kGiveUp);
}

}  // namespace
}  // namespace mapper
