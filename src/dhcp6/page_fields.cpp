#include "dhcp6/page_fields.hpp"

#include <charconv>
#include <limits>

namespace mapper::dhcp6 {

ConflictCount::ConflictCount(std::size_t count) {
  if (count == 0) return;
  char plain[24];
  const auto end = std::to_chars(plain, plain + sizeof plain, count).ptr;
  const auto size = static_cast<std::size_t>(end - plain);
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0 && (size - i) % 3 == 0) digits[length++] = '.';
    digits[length++] = plain[i];
  }
}

ConflictCount ConflictCount::longest() {
  return ConflictCount(std::numeric_limits<std::size_t>::max());
}

}  // namespace mapper::dhcp6
