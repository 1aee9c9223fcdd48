#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace mapper::log {

// The text of a second in one strftime format, formatted again only when the second changes:
// gmtime_r or localtime_r and strftime cost more than the rest of a log line or a response
// head. One per thread (thread_local), as the text it hands out stays valid only until its
// next call.
class CachedSecond {
 public:
  enum class Zone { utc, local };

  constexpr CachedSecond(const char* format, Zone zone) : format_(format), zone_(zone) {}

  std::string_view at(std::time_t second);
  std::string_view now() { return at(std::time(nullptr)); }

 private:
  const char* format_;
  Zone zone_;
  std::time_t second_ = -1;
  char text_[40]{};
  std::size_t length_ = 0;
};

}  // namespace mapper::log
