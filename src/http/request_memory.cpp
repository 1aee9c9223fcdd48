#include "http/request_memory.hpp"

namespace mapper::http {

bool RequestMemory::Share::resize(std::size_t bytes) {
  if (bytes == bytes_) return true;
  if (bytes < bytes_) {
    memory_.held_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
    bytes_ = bytes;
    return true;
  }
  const std::size_t more = bytes - bytes_;
  // A compare-and-swap rather than add-then-undo: a total that briefly overshot would refuse
  // other connections' requests that fit.
  std::size_t held = memory_.held_.load(std::memory_order_relaxed);
  do {
    if (more > memory_.bound_ || held > memory_.bound_ - more) return false;
  } while (!memory_.held_.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  bytes_ = bytes;
  return true;
}

}  // namespace mapper::http
