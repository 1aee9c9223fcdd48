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

bool RequestMemory::Share::resize(std::size_t pooled, std::size_t peerOnly) {
  const std::size_t peerBytes = peer_ != nullptr ? pooled + peerOnly : 0;
  if (pooled == pooled_ && peerBytes == peerBytes_) return true;
  if (peer_ != nullptr && !change(*peer_, memory_.peerShare_, peerBytes_, peerBytes)) return false;
  if (!change(memory_.held_, memory_.bound_, pooled_, pooled)) {
    // Undone without a check: it only restores what the peer held a moment ago.
    if (peer_ != nullptr) peer_->fetch_add(peerBytes_ - peerBytes, std::memory_order_relaxed);
    return false;
  }
  pooled_ = pooled;
  peerBytes_ = peerBytes;
  return true;
}

bool RequestMemory::Share::rebind(std::atomic<std::size_t>* peer) {
  if (peer == peer_) return true;
  // Without a peer nothing was counted beyond the pooled bytes.
  const std::size_t bytes = peer_ != nullptr ? peerBytes_ : pooled_;
  if (peer != nullptr && !change(*peer, memory_.peerShare_, 0, bytes)) return false;
  if (peer_ != nullptr) peer_->fetch_sub(peerBytes_, std::memory_order_relaxed);
  peer_ = peer;
  peerBytes_ = peer != nullptr ? bytes : 0;
  return true;
}

}  // namespace mapper::http
