/*
 * Counts open connections in total and by client address under one mutex, and admits new ones
 * against the caps. Clients and tickets each hold an entry and give it up through release(), which
 * erases it with its last holder, so the Peers must outlive them.
 */
#include "server/peers.hpp"

#include "limits/limits.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace mapper::server {

ConnectionCaps connectionCaps(std::size_t descriptors, unsigned threads) {
  const std::size_t reserve = kLimits.connections.reserve + kLimits.connections.perWorker * threads;
  // With a reserve of 100, 1024 descriptors leave 924 usable; 150 are too few to set it aside, so
  // half of them, 75, count.
  const std::size_t usable = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
  const std::size_t connections = std::clamp<std::size_t>(usable, 1, kLimits.connections.most);
  return {connections, std::max<std::size_t>(connections / kLimits.connections.clientPart, 1)};
}

void Peers::setCaps(std::size_t connections, std::size_t perClient) {
  cap_ = connections;
  perClient_ = perClient;
}

Peers::Client::Client(Client&& other) noexcept
    : peers_(std::exchange(other.peers_, nullptr)), key_(other.key_), entry_(other.entry_) {}

Peers::Client::~Client() {
  if (peers_ != nullptr) peers_->release(key_, *entry_, false);
}

Peers::Ticket::~Ticket() {
  // Clearing the pointer keeps the member's own destructor, which runs next, from releasing the
  // same holder twice.
  if (client_.peers_ != nullptr)
    std::exchange(client_.peers_, nullptr)->release(client_.key_, *client_.entry_, true);
}

Peers::Client Peers::client(const boost::asio::ip::address& key) {
  const std::lock_guard lock(mutex_);
  Entry& entry = entries_[key];
  ++entry.holders;
  return Client(*this, key, entry);
}

std::expected<Peers::Ticket, Peers::Full> Peers::admit(const boost::asio::ip::address& key, Cap cap,
                                                       std::size_t beyond) {
  const std::lock_guard lock(mutex_);
  if (open_ >= cap_ + beyond) return std::unexpected(Full::all);
  Entry& entry = entries_[key];
  if (cap == Cap::clientAndTotal && entry.connections >= perClient_) {
    // The lookup above may have just made this entry, and with no holder no release would erase
    // it.
    if (entry.holders == 0) entries_.erase(key);
    return std::unexpected(Full::client);
  }
  ++entry.holders;
  ++entry.connections;
  peak_ = std::max(peak_, ++open_);
  crowded_.store(open_ > cap_ / 2, std::memory_order_relaxed);
  return Ticket(Client(*this, key, entry));
}

void Peers::release(const boost::asio::ip::address& key, Entry& entry, bool connection) {
  bool stormOver = false;
  {
    const std::lock_guard lock(mutex_);
    if (connection) {
      --entry.connections;
      --open_;
      crowded_.store(open_ > cap_ / 2, std::memory_order_relaxed);
      // If a peak of 1000 counts as a storm, it is over at 250 open; the peak restarts there, so
      // the next close does not trim again.
      if (peak_ >= kLimits.connections.storm && open_ <= peak_ / 4) {
        stormOver = true;
        peak_ = open_;
      }
    }
    if (--entry.holders == 0) entries_.erase(key);
  }
  // Handing the free pages of every arena back costs a walk of the heap, so only once a storm
  // has passed.
  if (stormOver) ::malloc_trim(0);
}

}  // namespace mapper::server
