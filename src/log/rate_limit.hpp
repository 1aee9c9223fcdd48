#pragma once
// A bound on log lines of one kind, so that a flood of the same refusal or failure cannot flood
// the log: a few lines per second for each kind, then one line with how many were left out.
// Not thread-safe; whoever shares one guards it.

#include "limits/limits.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mapper::log {

template <class Kind>
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSecond = std::chrono::seconds(1);

  struct Verdict {
    // Lines of this kind left out in an earlier second and not yet counted: to say now.
    std::size_t leftOut = 0;
    bool write = false;  // this line is within the bound
    // When this line is the first left out in its second: when to call flush(), so that its
    // count is said even if no line of its kind follows.
    std::optional<Clock::time_point> flushAt;
  };

  Verdict admit(const Kind& kind, Clock::time_point now) {
    Verdict verdict;
    auto [at, fresh] = seconds_.try_emplace(kind, Second{now});
    Second& second = at->second;
    if (!fresh && now - second.start >= kSecond) {
      verdict.leftOut = second.leftOut;
      second = Second{now};
    }
    if (second.written < kLimits.log.linesPerSecond) {
      ++second.written;
      verdict.write = true;
    } else if (++second.leftOut == 1) {
      verdict.flushAt = second.start + kSecond;
    }
    return verdict;
  }

  // The kinds whose second is over by `now` with lines left out, and how many each; each
  // count is handed out once.
  std::vector<std::pair<Kind, std::size_t>> flush(Clock::time_point now) {
    std::vector<std::pair<Kind, std::size_t>> counts;
    for (auto& [kind, second] : seconds_) {
      if (second.leftOut == 0 || now - second.start < kSecond) continue;
      counts.emplace_back(kind, std::exchange(second.leftOut, 0));
    }
    return counts;
  }

 private:
  struct Second {
    Clock::time_point start;
    int written = 0;
    std::size_t leftOut = 0;
  };
  std::map<Kind, Second> seconds_;
};

// The line that counts what was left out of a kind, such as
// "Registrierung abgelehnt (401): 1234 weitere nicht protokolliert".
inline std::string leftOutLine(const std::string& kind, std::size_t count) {
  return kind + ": " + std::to_string(count) + " weitere nicht protokolliert";
}

}  // namespace mapper::log
