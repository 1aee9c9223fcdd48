#pragma once
// The open connections of one server by peer address: how many there are in all and from each
// address, each under its cap, and what each address's unfinished requests hold.

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace mapper::server {

// An IPv4 client on the dual-stack socket arrives as ::ffff:a.b.c.d: it is the same peer, and
// administrators know it by its IPv4 address.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

class Peers {
  struct Entry {
    std::size_t connections = 0;
    std::size_t tickets = 0;  // the connections and the forwarded requests that use the entry
    std::atomic<std::size_t> requestBytes{0};
  };

 public:
  // At most `connections` open at once, `perPeer` of them from one address.
  Peers(std::size_t connections, std::size_t perPeer);
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // One admitted connection, or one client a trusted proxy named, counted until it is destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // The request bytes its address holds, which RequestMemory keeps within a share.
    std::atomic<std::size_t>& requestBytes() const { return entry_->requestBytes; }

   private:
    friend class Peers;
    Ticket(Peers& peers, const boost::asio::ip::address& address, Entry& entry, bool connection)
        : peers_(&peers), address_(address), entry_(&entry), connection_(connection) {}
    Peers* peers_;
    boost::asio::ip::address address_;
    Entry* entry_;
    bool connection_;
  };

  // A ticket for a new connection from `address`, or nothing when either cap is reached. A
  // trusted proxy's connections carry many clients, so only the total cap holds them.
  std::optional<Ticket> admit(boost::asio::ip::address address, bool trustedProxy = false);
  // The client a trusted proxy names for one request: its share of request memory, which the
  // request then counts against, with no connection counted.
  Ticket forwarded(boost::asio::ip::address address);

  std::size_t open() const;
  std::size_t cap() const { return cap_; }
  std::size_t perPeer() const { return perPeer_; }

 private:
  void leave(const boost::asio::ip::address& address, Entry& entry, bool connection);

  const std::size_t cap_;
  const std::size_t perPeer_;
  mutable std::mutex mutex_;
  // Node-based, so an entry stays where its tickets point while others come and go.
  std::unordered_map<boost::asio::ip::address, Entry> entries_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;  // the most open at once since memory was last handed back
};

// The caps for a process allowed `descriptors` files with `threads` workers: all but a reserve
// for the listening socket, the workers' own descriptors, the store and the next accept.
struct ConnectionCaps {
  std::size_t connections;
  std::size_t perPeer;
};
ConnectionCaps connectionCaps(std::size_t descriptors, unsigned threads);

}  // namespace mapper::server
