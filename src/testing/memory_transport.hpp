#pragma once
// A connection's transport in memory: the request bytes are handed out in reads of at most
// `piece` bytes, then the stream ends; everything the server sends collects in output().

#include "http/transport.hpp"
#include "testing/string_sink.hpp"

#include <cstddef>
#include <limits>
#include <string>

namespace mapper::testing {

class MemoryTransport final : public http::Transport {
 public:
  explicit MemoryTransport(std::string input,
                           std::size_t piece = std::numeric_limits<std::size_t>::max());

  boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                               http::Awaiting what) override;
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

}  // namespace mapper::testing
