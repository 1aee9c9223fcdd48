/*
 * Turns refused registrations into log lines that the caller writes, holding one mutex around the
 * limiter, which has no lock of its own.
 */
#include "register/refusal_log.hpp"

namespace mapper::registration {

std::string RefusalLog::leftOutLine(unsigned status, std::size_t count) {
  return "Registrierung abgelehnt (" + std::to_string(status) + "): " + std::to_string(count) +
         " weitere nicht protokolliert";
}

RefusalLog::Lines RefusalLog::refuse(unsigned status, std::string_view message,
                                     std::string_view peer, Clock::time_point now) {
  Lines lines;
  std::lock_guard lock(mutex_);
  // With five lines per second, eight 401 refusals within one second give five lines; the sixth
  // sets flushAt, and the count of 3 comes out once, through flush or the next 401 after that
  // second, whichever is first.
  const auto verdict = limit_.admit(status, now);
  if (verdict.leftOut > 0) lines.now.push_back(leftOutLine(status, verdict.leftOut));
  if (verdict.write)
    lines.now.push_back("Registrierung abgelehnt (" + std::to_string(status) + " " +
                        std::string(message) + ") von " +
                        (peer.empty() ? std::string("unbekannt") : std::string(peer)));
  lines.flushAt = verdict.flushAt;
  return lines;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  for (const auto& [status, count] : limit_.flush(now)) lines.push_back(leftOutLine(status, count));
  return lines;
}

}  // namespace mapper::registration
