#include "log/log.hpp"

#include <unistd.h>
#include <cerrno>

namespace mapper::log {

std::string format(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  const std::size_t stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string text;
  text.reserve(stampSize + message.size() + 1);
  text.append(stamp, stampSize);
  text.append(message);
  if (!message.ends_with('\n')) text.push_back('\n');
  return text;
}

void line(std::string_view message) {
  const std::string text = format(std::time(nullptr), message);
  // One write carries the whole line; the loop only finishes a write the kernel cut short.
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; there is nowhere left to report it
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace mapper::log
