/*
 * Formats times through a one-entry cache held in the object.
 */
#include "log/cached_second.hpp"

namespace mapper::log {

std::string_view CachedSecond::at(std::time_t second) {
  // The length test makes a first call for -1, second_'s initial value, format too.
  if (second != second_ || length_ == 0) {
    std::tm parts{};
    if (zone_ == Zone::utc) {
      gmtime_r(&second, &parts);
    } else {
      localtime_r(&second, &parts);
    }
    length_ = std::strftime(text_, sizeof text_, format_, &parts);
    second_ = second;
  }
  return {text_, length_};
}

}  // namespace mapper::log
