#include "http/date.hpp"

#include <ctime>

namespace mapper::http {

std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {text, length};
}

}  // namespace mapper::http
