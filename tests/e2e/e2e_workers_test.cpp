#include "e2e/mapper_process.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

namespace mapper::e2e {
namespace {

// ThreadSanitizer adds a background thread of its own to every process it instruments.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// The binary runs one worker thread per CPU it may use, not one per CPU of the machine: under
// a narrower affinity mask, surplus workers would only wait for each other.
TEST(E2eWorkers, OneThreadPerAllowedCpu) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int count = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && count < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &chosen);
      ++count;
    }
  }
  // The child inherits the mask of the thread that spawns it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof chosen, &chosen), 0);
  MapperProcess mapper({});
  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);

  // Every worker exists before the first request is answered.
  ASSERT_EQ(httpGet("/").status, 200);
  const auto tasks = std::filesystem::path("/proc") / std::to_string(mapper.pid()) / "task";
  const auto threads = std::distance(std::filesystem::directory_iterator(tasks),
                                     std::filesystem::directory_iterator());
  // Beside the workers, one thread waits for the service's signals.
  EXPECT_EQ(threads, count + 1 + kSanitizerThreads);
}

}  // namespace
}  // namespace mapper::e2e
