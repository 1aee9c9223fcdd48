/*
 * Cuts a request-target into path and query, first skipping the scheme and authority of an
 * absolute-form one; the parts are views into the caller's text, which must outlive them.
 */
#include "server/target.hpp"

#include "text/ascii.hpp"

namespace mapper::server {

namespace {

// "scheme://authority" at the start of an absolute-form target; its length, or 0 if absent.
std::size_t schemeAndAuthority(std::string_view target) {
  if (target.empty() || !text::isAsciiLetter(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() && (text::isAsciiLetter(target[i]) || text::isAsciiDigit(target[i]) ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.'))
    ++i;
  if (target.substr(i, 3) != "://") return 0;
  const std::size_t authority = i + 3;
  const std::size_t end = target.find_first_of("/?", authority);
  const std::size_t stop = end == std::string_view::npos ? target.size() : end;
  return stop > authority ? stop : 0;
}

}  // namespace

std::optional<TargetParts> splitTarget(std::string_view target) {
  TargetParts parts;
  if (!target.starts_with('/')) {
    const std::size_t prefix = schemeAndAuthority(target);
    if (prefix == 0) return std::nullopt;
    target.remove_prefix(prefix);
  }
  const std::size_t question = target.find('?');
  parts.path = target.substr(0, question);
  if (question != std::string_view::npos) parts.query = target.substr(question + 1);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

}  // namespace mapper::server
