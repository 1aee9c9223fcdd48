/*
 * Plays the peer from a string: an offset marks how much input is consumed and a read counter
 * picks the size of the next piece, while sends go to the sink.
 */
#include "testing/memory_transport.hpp"

#include <algorithm>
#include <cstring>

namespace mapper::testing {

MemoryTransport::MemoryTransport(std::string input, std::size_t piece)
    : MemoryTransport(std::move(input), std::vector{piece}) {}

MemoryTransport::MemoryTransport(std::string input, std::vector<std::size_t> pieces)
    : input_(std::move(input)), pieces_(std::move(pieces)) {
  // readSome takes the read count modulo the number of sizes, so the list must not be empty.
  if (pieces_.empty()) pieces_.push_back(1);
  // A read of nothing would look like the end of the stream.
  for (auto& piece : pieces_) piece = std::max<std::size_t>(piece, 1);
}

boost::asio::awaitable<std::size_t> MemoryTransport::readSome(boost::asio::mutable_buffer into,
                                                              server::Awaiting) {
  const std::size_t piece = pieces_[reads_++ % pieces_.size()];
  // Input of 5 bytes with pieces 2 and 1 reads as 2, 1, 2, then 0.
  const std::size_t n = std::min({into.size(), piece, input_.size() - offset_});
  if (n > 0) std::memcpy(into.data(), input_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

boost::asio::awaitable<bool> MemoryTransport::send(
    std::span<const boost::asio::const_buffer> buffers) {
  co_return co_await sent_.send(buffers);
}

}  // namespace mapper::testing
