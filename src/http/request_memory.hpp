#pragma once
// The bytes unfinished requests hold across all connections of one server, under one bound.

#include <atomic>
#include <cstddef>

namespace mapper::http {

class RequestMemory {
 public:
  explicit RequestMemory(std::size_t bound) : bound_(bound) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // One connection's part of the total, given back whole when the share ends, so no path
  // out of a connection (an exception included) can leak it.
  class Share {
   public:
    explicit Share(RequestMemory& memory) : memory_(memory) {}
    ~Share() { resize(0); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Makes this share `bytes`; false, leaving it as it was, when growing it would take the
    // total over the bound.
    bool resize(std::size_t bytes);

   private:
    RequestMemory& memory_;
    std::size_t bytes_ = 0;
  };

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace mapper::http
