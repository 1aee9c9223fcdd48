#pragma once
// The log lines of refused requests and connections, so an administrator sees which machine
// fails to register or is turned away and that someone probes, bounded so that a flood of
// refusals cannot flood the log: a few lines per second for each kind, then one line with how
// many were left out.

#include "log/rate_limit.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::http {

// One refusal, written "<subject> (<code> <message>) von <peer>", such as
// "Registrierung abgelehnt (401 nicht autorisiert) von 192.0.2.7". Subject and code together
// are its kind; the message may be empty.
struct Refused {
  std::string_view subject;
  std::string_view code;
  std::string_view message;
  std::string_view peer;  // empty where there is none
};

class RefusalLog {
 public:
  using Clock = log::RateLimit<std::string>::Clock;

  struct Lines {
    // To write now: what was left out in an earlier second of this kind, then this refusal's
    // own line.
    std::vector<std::string> now;
    // When this refusal is the first left out in its second: when to call flush(), so its
    // count is written even if no refusal of its kind follows.
    std::optional<Clock::time_point> flushAt;
  };
  // Thread-safe, like flush().
  Lines refuse(const Refused& refused, Clock::time_point now);
  // The counts of refusals left out in seconds that are over by `now`, such as
  // "Registrierung abgelehnt (401): 1234 weitere nicht protokolliert".
  std::vector<std::string> flush(Clock::time_point now);

 private:
  std::mutex mutex_;
  // By kind, written as its count line begins: "Registrierung abgelehnt (401)".
  log::RateLimit<std::string> limit_;
};

// Writes the refusal's lines within the log's bounds; a timer on `executor` writes the count of
// what was left out once its second is over, in case no further refusal does.
void logRefusal(const std::shared_ptr<RefusalLog>& refusals,
                const boost::asio::any_io_executor& executor, const Refused& refused);

}  // namespace mapper::http
