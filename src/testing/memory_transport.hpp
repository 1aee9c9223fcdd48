#pragma once
// A connection's transport in memory: the request bytes are handed out in reads of at most
// `piece` bytes (or of the given sizes in turn, round and round), then the stream ends;
// everything the server sends collects in output().

#include "server/transport.hpp"
#include "testing/string_sink.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace mapper::testing {

class MemoryTransport final : public server::Transport {
 public:
  explicit MemoryTransport(std::string input,
                           std::size_t piece = std::numeric_limits<std::size_t>::max());
  MemoryTransport(std::string input, std::vector<std::size_t> pieces);

  boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                               server::Awaiting what) override;
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override;
  void shutdownSend() override { sendShut_ = true; }

  const std::string& output() const { return sent_.bytes; }
  bool sendShut() const { return sendShut_; }

 private:
  std::string input_;
  std::size_t offset_ = 0;
  std::vector<std::size_t> pieces_;
  std::size_t reads_ = 0;
  StringSink sent_;
  bool sendShut_ = false;
};

}  // namespace mapper::testing
