#pragma once
// The bytes unfinished requests hold across all connections of one server, under one bound,
// and what those of one peer address hold, under a share of it, so that a few clients cannot
// take the whole bound and lock everyone else out. The writers of streamed responses are
// bounded the same way.

#include <atomic>
#include <cstddef>

namespace mapper::http {

class RequestMemory {
 public:
  RequestMemory(std::size_t bound, std::size_t peerShare) : bound_(bound), peerShare_(peerShare) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // One connection's part of the totals, given back whole when the share ends, so no path
  // out of a connection (an exception included) can leak it.
  class Share {
   public:
    // `peer` counts the bytes of every connection from the same address; nullptr for a
    // connection that has no peer address (in memory).
    explicit Share(RequestMemory& memory, std::atomic<std::size_t>* peer = nullptr)
        : memory_(memory), peer_(peer) {}
    ~Share() { resize(0); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Makes this share `pooled` bytes of the bound, and `pooled + peerOnly` of its peer's
    // share; false, leaving it as it was, when growing it would take either over its limit.
    bool resize(std::size_t pooled, std::size_t peerOnly = 0);
    // Moves what this share holds of its peer's share over to `peer`'s, as when a proxy's
    // request turns out to be another client's; false, leaving it as it was, when that would
    // take `peer` over its share.
    bool rebind(std::atomic<std::size_t>* peer);

   private:
    RequestMemory& memory_;
    std::atomic<std::size_t>* peer_;
    std::size_t pooled_ = 0;
    std::size_t peerBytes_ = 0;
  };

 private:
  const std::size_t bound_;
  const std::size_t peerShare_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace mapper::http
