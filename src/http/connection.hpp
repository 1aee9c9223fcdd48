#pragma once
// One connection's request loop over any byte transport: the server runs it on every accepted
// socket; tests and the fuzzer push raw bytes through a MemoryTransport.

#include "http/request_memory.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <limits>
#include <span>
#include <string>

namespace mapper::http {

// What a read waits for, which decides how long it may go without progress.
enum class Awaiting {
  nextRequest,  // the first byte of a request, on a new or kept-alive connection
  request,      // the rest of a request that has begun
  linger,       // anything, after the last response, only to be discarded
};

class Transport : public Sink {
 public:
  // Reads at least one byte into `into`; 0 once the peer has closed, the connection failed or
  // the read waited too long.
  virtual boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                                       Awaiting what) = 0;
  // Ends the server's direction, so the peer sees the end of the stream after the last response.
  virtual void shutdownSend() = 0;
};

// Serves requests one after the other until the peer closes or a response ends the connection.
// What the unfinished request holds counts against `memory`. Never throws: a failure inside
// ends this connection only.
boost::asio::awaitable<void> serveConnection(Transport& transport, const Router& router,
                                             RequestMemory& memory);

// Hands out `input` in reads of at most `piece` bytes, then reports the end of the stream;
// everything the server sends collects in `output`.
class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::string input,
                           std::size_t piece = std::numeric_limits<std::size_t>::max());

  boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                               Awaiting what) override;
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override;
  void shutdownSend() override { sendShut_ = true; }

  const std::string& output() const { return sent_.bytes; }
  bool sendShut() const { return sendShut_; }

 private:
  std::string input_;
  std::size_t offset_ = 0;
  std::size_t piece_;
  StringSink sent_;
  bool sendShut_ = false;
};

}  // namespace mapper::http
