/*
 * Turns refusals into log lines held to a limit per kind. RefusalLog counts and builds the lines
 * under its mutex; logRefusal writes them after the lock is released and arms the timer that later
 * collects outstanding counts.
 */
#include "http/refusal_log.hpp"

#include "log/log.hpp"

#include <boost/asio/steady_timer.hpp>

namespace mapper::http {

RefusalLog::Lines RefusalLog::refuse(const Refused& refused, Clock::time_point now) {
  Lines lines;
  // Message and peer stay out of the key, so refusals from many addresses share one limit.
  std::string kind(refused.subject);
  kind.append(" (").append(refused.code).append(")");
  std::lock_guard lock(mutex_);
  const auto verdict = limit_.admit(kind, now);
  // Independent of `write`, so an earlier count is reported even when this refusal gets no line.
  if (verdict.leftOut > 0) lines.now.push_back(log::leftOutLine(kind, verdict.leftOut));
  if (verdict.write) {
    std::string line(refused.subject);
    line.append(" (").append(refused.code);
    if (!refused.message.empty()) line.append(" ").append(refused.message);
    line.append(") von ").append(refused.peer.empty() ? "unbekannt" : refused.peer);
    lines.now.push_back(std::move(line));
  }
  lines.flushAt = verdict.flushAt;
  return lines;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  for (const auto& [kind, count] : limit_.flush(now))
    lines.push_back(log::leftOutLine(kind, count));
  return lines;
}

void logRefusal(const std::shared_ptr<RefusalLog>& refusals,
                const boost::asio::any_io_executor& executor, const Refused& refused) {
  const auto lines = refusals->refuse(refused, RefusalLog::Clock::now());
  for (const auto& line : lines.now) log::line(line);
  if (!lines.flushAt) return;
  // The handler's copy of the pointer keeps the timer alive; destroying it on return would cancel
  // the wait.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, *lines.flushAt);
  timer->async_wait([timer, refusals](const boost::system::error_code& ec) {
    if (ec) return;
    for (const auto& line : refusals->flush(RefusalLog::Clock::now())) log::line(line);
  });
}

}  // namespace mapper::http
