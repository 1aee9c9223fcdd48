#include "server/path.hpp"

namespace mapper::server {

namespace {

// Calls `visit` with each segment between slashes, the empty ones included.
template <class Visit>
void forEachSegment(std::string_view path, Visit visit) {
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    visit(path.substr(start, end - start), end == path.size());
    start = end + 1;
  }
}

bool isDotSegment(std::string_view segment) {
  return segment == "." || segment == "..";
}

}  // namespace

bool isCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  bool clean = true;
  forEachSegment(path, [&](std::string_view segment, bool last) {
    // Only the segment after a trailing "/" may be empty ("/" itself, or "/a/").
    if ((segment.empty() && !last) || isDotSegment(segment)) clean = false;
  });
  return clean;
}

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  forEachSegment(path, [&](std::string_view segment, bool) {
    if (segment.empty() || segment == ".") return;
    if (segment == "..") {
      out.resize(out.empty() ? 0 : out.rfind('/'));
      return;
    }
    out.push_back('/');
    out.append(segment);
  });
  if (out.empty() || path.ends_with('/')) out.push_back('/');
  return out;
}

}  // namespace mapper::server
