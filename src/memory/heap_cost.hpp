#pragma once
// What values held in memory really cost, heap bookkeeping included, so budgets that count
// bytes stay true to the process's resident size.

#include <algorithm>
#include <cstddef>
#include <string>

namespace mapper::memory {

// glibc's malloc serves a request from a chunk with an 8-byte header, rounded up to 16 bytes
// and never under 32.
constexpr std::size_t heapCost(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

// A string's own buffer; libstdc++ keeps up to 15 bytes inside the object.
inline std::size_t stringCost(const std::string& text) {
  return text.capacity() > 15 ? heapCost(text.capacity() + 1) : 0;
}

// One element of a std::deque: its share of libstdc++'s 512-byte blocks, and of the block
// map, which is reallocated at twice its size (plus two) once half of it is in use, and so holds
// up to four pointers per block.
template <class T>
constexpr std::size_t dequeCost() {
  constexpr std::size_t perBlock = sizeof(T) < 512 ? 512 / sizeof(T) : 1;
  return (heapCost(perBlock * sizeof(T)) + 4 * sizeof(void*) + perBlock - 1) / perBlock;
}

}  // namespace mapper::memory
