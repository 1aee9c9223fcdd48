#include "http/refusal_log.hpp"

#include "log/log.hpp"

#include <boost/asio/steady_timer.hpp>

namespace mapper::http {

namespace {

constexpr auto kSecond = std::chrono::seconds(1);

std::string leftOutLine(const std::string& kind, std::size_t count) {
  return kind + ": " + std::to_string(count) + " weitere nicht protokolliert";
}

}  // namespace

RefusalLog::Lines RefusalLog::refuse(const Refused& refused, Clock::time_point now) {
  Lines lines;
  std::lock_guard lock(mutex_);
  std::string kind(refused.subject);
  kind.append(" (").append(refused.code).append(")");
  auto [at, fresh] = seconds_.try_emplace(std::move(kind), Second{now});
  Second& second = at->second;
  if (!fresh && now - second.start >= kSecond) {
    if (second.leftOut > 0) lines.now.push_back(leftOutLine(at->first, second.leftOut));
    second = Second{now};
  }
  if (second.written < kLinesPerSecond) {
    ++second.written;
    std::string line(refused.subject);
    line.append(" (").append(refused.code);
    if (!refused.message.empty()) line.append(" ").append(refused.message);
    line.append(") von ").append(refused.peer.empty() ? "unbekannt" : refused.peer);
    lines.now.push_back(std::move(line));
  } else if (++second.leftOut == 1) {
    lines.flushAt = second.start + kSecond;
  }
  return lines;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  for (auto& [kind, second] : seconds_) {
    if (second.leftOut == 0 || now - second.start < kSecond) continue;
    lines.push_back(leftOutLine(kind, second.leftOut));
    second.leftOut = 0;
  }
  return lines;
}

void logRefusal(const std::shared_ptr<RefusalLog>& refusals,
                const boost::asio::any_io_executor& executor, const Refused& refused) {
  const auto lines = refusals->refuse(refused, RefusalLog::Clock::now());
  for (const auto& line : lines.now) log::line(line);
  if (!lines.flushAt) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, *lines.flushAt);
  timer->async_wait([timer, refusals](const boost::system::error_code& ec) {
    if (ec) return;
    for (const auto& line : refusals->flush(RefusalLog::Clock::now())) log::line(line);
  });
}

}  // namespace mapper::http
