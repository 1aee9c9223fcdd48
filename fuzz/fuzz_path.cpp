// Path cleaning: whatever the decoded path, the cleaned form is clean, is stable when cleaned
// again, and a path already clean is left exactly as it is.
#include "server/path.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server hands over only paths that start with "/".
  std::string path = "/";
  path.append(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = mapper::server::cleanPath(path);
  require(!cleaned.empty() && cleaned.front() == '/');
  require(mapper::server::isCleanPath(cleaned));
  require(mapper::server::cleanPath(cleaned) == cleaned);
  require(cleaned.size() <= path.size());
  if (mapper::server::isCleanPath(path)) require(cleaned == path);
  if (path.size() > 1 && path.back() == '/') require(cleaned.back() == '/');
  return 0;
}
