#pragma once
// The bytes unfinished requests hold across all connections of one server, under one bound,
// and what those of one client hold, under a share of it, so that a few clients cannot take
// the whole bound and lock everyone else out. Part of the bound is kept for small requests,
// which large ones cannot take, so that requests holding the rest never lock out the
// registrations and forms every client sends. The writers of streamed responses are bounded
// the same way.

#include <atomic>
#include <cstddef>

namespace mapper::http {

class RequestMemory {
 public:
  // Shares of at most `small` bytes may use the whole bound; larger ones all but `reserve`.
  RequestMemory(std::size_t bound, std::size_t clientShare, std::size_t reserve = 0,
                std::size_t small = 0)
      : bound_(bound),
        clientShare_(clientShare),
        reserve_(reserve < bound ? reserve : bound),
        small_(small) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // One connection's part of the totals, given back whole when the share ends, so no path
  // out of a connection (an exception included) can leak it.
  class Share {
   public:
    // `client` counts the bytes of every connection of the same client; nullptr for a
    // connection that has none (in memory).
    explicit Share(RequestMemory& memory, std::atomic<std::size_t>* client = nullptr)
        : memory_(memory), client_(client) {}
    ~Share() { resize(0); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Makes this share `bytes` of the bound and of its client's share; false, leaving it as it
    // was, when growing it would take either over its limit.
    bool resize(std::size_t bytes);
    // Moves what this share holds over to `client`'s share, as when a proxy's request turns out
    // to be another client's; false, leaving it as it was, when that would take `client` over
    // its share.
    bool rebind(std::atomic<std::size_t>* client);

   private:
    RequestMemory& memory_;
    std::atomic<std::size_t>* client_;
    std::size_t bytes_ = 0;
  };

 private:
  const std::size_t bound_;
  const std::size_t clientShare_;
  const std::size_t reserve_;
  const std::size_t small_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace mapper::http
