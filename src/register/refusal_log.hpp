#pragma once
// The log lines of refused registrations, so an administrator sees which machine fails to
// register or that someone probes, bounded so that a flood of refusals cannot flood the log:
// a few lines per second for each status, then one line with how many were left out.

#include "log/rate_limit.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::registration {

class RefusalLog {
 public:
  using Clock = log::RateLimit<unsigned>::Clock;
  static constexpr int kLinesPerSecond = log::RateLimit<unsigned>::kLinesPerSecond;

  struct Lines {
    // To write now: what was left out in an earlier second of this status, then this
    // refusal's "Registrierung abgelehnt (401 nicht autorisiert) von 192.0.2.7".
    std::vector<std::string> now;
    // When this refusal is the first left out in its second: when to call flush(), so its
    // count is written even if no refusal of its status follows.
    std::optional<Clock::time_point> flushAt;
  };
  // Thread-safe, like flush().
  Lines refuse(unsigned status, std::string_view message, std::string_view peer,
               Clock::time_point now);
  // The counts of refusals left out in seconds that are over by `now`.
  std::vector<std::string> flush(Clock::time_point now);

 private:
  static std::string leftOutLine(unsigned status, std::size_t count);

  std::mutex mutex_;
  log::RateLimit<unsigned> limit_;  // by status
};

}  // namespace mapper::registration
