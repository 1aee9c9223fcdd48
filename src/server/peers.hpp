#pragma once
// The open connections of one server by client: how many there are in all and from each
// client, each under its cap, and what each client's requests and streamed responses hold.

#include "net/address.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace mapper::server {

// The bytes one client's connections hold, each counted against the client's share of its
// bound.
struct ClientBytes {
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> streams{0};
};

class Peers {
  struct Entry {
    std::size_t holders = 0;
    std::size_t connections = 0;
    ClientBytes bytes;
  };

 public:
  Peers() = default;
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // A client's entry, kept while any holder of it lives, so the bytes counted through it are
  // that client's however its connections come and go.
  class Client {
   public:
    Client(Client&& other) noexcept;
    Client& operator=(Client&&) = delete;
    ~Client();
    ClientBytes& bytes() const { return entry_->bytes; }

   private:
    friend class Peers;
    friend class Ticket;
    Client(Peers& peers, const boost::asio::ip::address& key, Entry& entry)
        : peers_(&peers), key_(key), entry_(&entry) {}
    Peers* peers_;
    boost::asio::ip::address key_;
    Entry* entry_;
  };
  // The entry of the client `key` (as net::clientKey gives it), made if it has none.
  Client client(const boost::asio::ip::address& key);

  // One admitted connection, counted until it is destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // What the connection's client holds, which the request and stream bounds keep within
    // its shares.
    ClientBytes& bytes() const { return client_.bytes(); }

   private:
    friend class Peers;
    explicit Ticket(Client client) : client_(std::move(client)) {}
    Client client_;
  };

  enum class Full {
    client,  // the client holds its cap
    all,     // every connection allowed is open
  };
  enum class Cap {
    clientAndTotal,
    total,  // for a trusted proxy, whose connections carry many clients
  };
  // A ticket for a new connection of the client `key`, or which cap is reached. `beyond` lets
  // in that many over the total cap, for connections that take the place of idle ones being
  // closed.
  std::expected<Ticket, Full> admit(const boost::asio::ip::address& key,
                                    Cap cap = Cap::clientAndTotal, std::size_t beyond = 0);

  // At most `connections` open at once, `perClient` of them from one client; set before the
  // first admission.
  void setCaps(std::size_t connections, std::size_t perClient);

  // More than half the connections allowed are open.
  bool crowded() const { return crowded_.load(std::memory_order_relaxed); }

 private:
  // Lets go of a holder of the entry, and of a connection too for a ticket.
  void release(const boost::asio::ip::address& key, Entry& entry, bool connection);

  std::size_t cap_ = 1;
  std::size_t perClient_ = 1;
  std::mutex mutex_;
  // Node-based, so an entry stays where its holders point while others come and go.
  std::unordered_map<boost::asio::ip::address, Entry> entries_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;  // the most open at once since memory was last handed back
  std::atomic<bool> crowded_ = false;
};

// The caps for a process allowed `descriptors` files with `threads` workers: all but a reserve
// for the listening socket, the workers' own descriptors, the store and the next accept.
struct ConnectionCaps {
  std::size_t connections;
  std::size_t perClient;
};
ConnectionCaps connectionCaps(std::size_t descriptors, unsigned threads);

}  // namespace mapper::server
