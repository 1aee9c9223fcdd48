#include "log/log.hpp"

#include "limits/limits.hpp"
#include "log/cached_second.hpp"

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>

namespace mapper::log {

namespace {

// "YYYY/MM/DD HH:MM:SS " for `when`.
std::string_view stamp(std::time_t when) {
  thread_local CachedSecond text("%Y/%m/%d %H:%M:%S ", CachedSecond::Zone::local);
  return text.at(when);
}

void appendLine(std::string& text, std::time_t when, std::string_view message) {
  const std::string_view prefix = stamp(when);
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix);
  text.append(message);
  if (!message.ends_with('\n')) text.push_back('\n');
}

}  // namespace

std::string format(std::time_t when, std::string_view message) {
  std::string text;
  appendLine(text, when, message);
  return text;
}

void line(std::string_view message) {
  // Each thread reuses its buffer, so a line costs no allocation once the thread has logged one
  // of its length.
  thread_local std::string text;
  text.clear();
  appendLine(text, std::time(nullptr), message);
  // One write carries the whole line; the loop only finishes a write the kernel cut short. A
  // pipe or socket may cut a line longer than PIPE_BUF and let other writers in between the
  // pieces, so such a line writes alone; shorter ones, nearly all, go out whole by themselves
  // and only share the lock, so they never wait for each other.
  static std::shared_mutex writing;
  std::shared_lock shared(writing, std::defer_lock);
  std::unique_lock alone(writing, std::defer_lock);
  if (text.size() > PIPE_BUF) {
    alone.lock();
  } else {
    shared.lock();
  }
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
  if (text.capacity() > kLimits.log.keptLineBuffer) std::string().swap(text);
}

}  // namespace mapper::log
