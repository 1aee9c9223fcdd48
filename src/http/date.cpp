/*
 * Answers from a thread-local UTC formatter, built on a thread's first call.
 */
#include "http/date.hpp"

#include "log/cached_second.hpp"

namespace mapper::http {

std::string_view httpDate() {
  thread_local log::CachedSecond date("%a, %d %b %Y %H:%M:%S GMT", log::CachedSecond::Zone::utc);
  return date.now();
}

}  // namespace mapper::http
