#include "http/request_memory.hpp"

namespace mapper::http {

namespace {

// A compare-and-swap rather than add-then-undo: a total that briefly overshot would refuse
// other connections' requests that fit.
bool grow(std::atomic<std::size_t>& total, std::size_t bound, std::size_t more) {
  std::size_t held = total.load(std::memory_order_relaxed);
  do {
    if (more > bound || held > bound - more) return false;
  } while (!total.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  return true;
}

// Moves `total` by the change from `from` to `to`; false, changing nothing, when it would go
// over `bound`.
bool change(std::atomic<std::size_t>& total, std::size_t bound, std::size_t from, std::size_t to) {
  if (to > from) return grow(total, bound, to - from);
  total.fetch_sub(from - to, std::memory_order_relaxed);
  return true;
}

}  // namespace

bool RequestMemory::Share::resize(std::size_t bytes) {
  if (bytes == bytes_) return true;
  if (client_ != nullptr && !change(*client_, memory_.clientShare_, bytes_, bytes)) return false;
  const std::size_t bound =
      bytes <= memory_.small_ ? memory_.bound_ : memory_.bound_ - memory_.reserve_;
  if (!change(memory_.held_, bound, bytes_, bytes)) {
    // Undone without a check: it only restores what the client held a moment ago.
    if (client_ != nullptr) client_->fetch_add(bytes_ - bytes, std::memory_order_relaxed);
    return false;
  }
  bytes_ = bytes;
  return true;
}

bool RequestMemory::Share::rebind(std::atomic<std::size_t>* client) {
  if (client == client_) return true;
  if (client != nullptr && !change(*client, memory_.clientShare_, 0, bytes_)) return false;
  if (client_ != nullptr) client_->fetch_sub(bytes_, std::memory_order_relaxed);
  client_ = client;
  return true;
}

}  // namespace mapper::http
