/*
 * Keeps one window per status, opened by a refusal rather than aligned to the clock. After it
 * ends, its left-out count is reported once, by the next refusal of that status or by a flush,
 * whichever comes first.
 */
#include "register/refusal_log.hpp"

namespace mapper::registration {

namespace {

constexpr auto kSecond = std::chrono::seconds(1);

}  // namespace

std::string RefusalLog::leftOutLine(unsigned status, std::size_t count) {
  return "Registrierung abgelehnt (" + std::to_string(status) + "): " + std::to_string(count) +
         " weitere nicht protokolliert";
}

RefusalLog::Lines RefusalLog::refuse(unsigned status, std::string_view message,
                                     std::string_view peer, Clock::time_point now) {
  Lines lines;
  std::lock_guard lock(mutex_);
  auto [at, fresh] = seconds_.try_emplace(status, Second{now});
  Second& second = at->second;
  // A `now` read before another thread's refusal opened the window gives a negative difference and
  // counts in that window.
  if (!fresh && now - second.start >= kSecond) {
    if (second.leftOut > 0) lines.now.push_back(leftOutLine(status, second.leftOut));
    second = Second{now};
  }
  if (second.written < kLinesPerSecond) {
    ++second.written;
    lines.now.push_back("Registrierung abgelehnt (" + std::to_string(status) + " " +
                        std::string(message) + ") von " +
                        (peer.empty() ? std::string("unbekannt") : std::string(peer)));
  } else if (++second.leftOut == 1) {
    // The sixth refusal sets this, the seventh only counts, so each window asks for one flush.
    lines.flushAt = second.start + kSecond;
  }
  return lines;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  for (auto& [status, second] : seconds_) {
    if (second.leftOut == 0 || now - second.start < kSecond) continue;
    lines.push_back(leftOutLine(status, second.leftOut));
    // Zeroed so the next refusal does not report it again.
    second.leftOut = 0;
  }
  return lines;
}

}  // namespace mapper::registration
