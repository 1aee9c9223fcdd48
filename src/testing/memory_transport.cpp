#include "testing/memory_transport.hpp"

#include <algorithm>
#include <cstring>

namespace mapper::testing {

MemoryTransport::MemoryTransport(std::string input, std::size_t piece)
    : input_(std::move(input)), piece_(std::max<std::size_t>(piece, 1)) {}

boost::asio::awaitable<std::size_t> MemoryTransport::readSome(boost::asio::mutable_buffer into,
                                                              http::Awaiting) {
  const std::size_t n = std::min({into.size(), piece_, input_.size() - offset_});
  if (n > 0) std::memcpy(into.data(), input_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

boost::asio::awaitable<bool> MemoryTransport::send(
    std::span<const boost::asio::const_buffer> buffers) {
  co_return co_await sent_.send(buffers);
}

}  // namespace mapper::testing
