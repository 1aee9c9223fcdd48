#include "server/peers.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace mapper::server {

namespace {

// Descriptors kept back whatever the workers: standard streams, the listening socket, the
// store's database, write-ahead log and shared memory, and room to accept and close at once.
constexpr std::size_t kReserve = 64;
// Each worker's io_context holds an epoll, an eventfd and a timerfd.
constexpr std::size_t kPerWorker = 4;
// More connections than a LAN service ever needs; each costs memory even when idle.
constexpr std::size_t kMostConnections = 16384;
// One address, a host or a NAT in front of several, may take this part of all connections.
constexpr std::size_t kPeerPart = 8;
// After this many connections at once, the heap keeps the memory they freed: the blocks of a
// storm of connections lie scattered over the workers' arenas, where nothing else reuses them.
constexpr std::size_t kStorm = 1024;

}  // namespace

boost::asio::ip::address plainAddress(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

ConnectionCaps connectionCaps(std::size_t descriptors, unsigned threads) {
  const std::size_t reserve = kReserve + kPerWorker * threads;
  const std::size_t usable = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
  const std::size_t connections = std::clamp<std::size_t>(usable, 1, kMostConnections);
  return {connections, std::max<std::size_t>(connections / kPeerPart, 1)};
}

Peers::Peers(std::size_t connections, std::size_t perPeer) : cap_(connections), perPeer_(perPeer) {}

Peers::Ticket::Ticket(Ticket&& other) noexcept
    : peers_(std::exchange(other.peers_, nullptr)),
      address_(other.address_),
      entry_(other.entry_),
      connection_(other.connection_) {}

Peers::Ticket::~Ticket() {
  if (peers_ != nullptr) peers_->leave(address_, *entry_, connection_);
}

std::optional<Peers::Ticket> Peers::admit(boost::asio::ip::address address, bool trustedProxy) {
  address = plainAddress(address);
  const std::lock_guard lock(mutex_);
  if (open_ >= cap_) return std::nullopt;
  Entry& entry = entries_[address];
  if (!trustedProxy && entry.connections >= perPeer_) return std::nullopt;
  ++entry.connections;
  ++entry.tickets;
  peak_ = std::max(peak_, ++open_);
  return Ticket(*this, address, entry, true);
}

Peers::Ticket Peers::forwarded(boost::asio::ip::address address) {
  address = plainAddress(address);
  const std::lock_guard lock(mutex_);
  Entry& entry = entries_[address];
  ++entry.tickets;
  return Ticket(*this, address, entry, false);
}

std::size_t Peers::open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

void Peers::leave(const boost::asio::ip::address& address, Entry& entry, bool connection) {
  bool stormOver = false;
  {
    const std::lock_guard lock(mutex_);
    if (connection) {
      --entry.connections;
      --open_;
    }
    if (--entry.tickets == 0) entries_.erase(address);
    if (!connection) return;
    if (peak_ >= kStorm && open_ <= peak_ / 4) {
      stormOver = true;
      peak_ = open_;
    }
  }
  // Handing the free pages of every arena back costs a walk of the heap, so only once a storm
  // has passed.
  if (stormOver) ::malloc_trim(0);
}

}  // namespace mapper::server
