#pragma once
// The copy floor's range page written anew for every answer, with the least work a generator
// of it can do: the page's fixed head and tail copied, and per address one copy of a row laid
// out in advance plus the few digits of its last octet stored over their places. What it costs
// beyond the plain floor is what any server that writes these rows per request must spend.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace floor_page {

class RangePage {
 public:
  // Learns the page's fixed parts from `served`, the service's whole response (head and body)
  // for the addresses first..last, and checks that write() gives those bytes exactly; exits
  // with a message when it does not.
  RangePage(std::string_view served, std::uint32_t first, std::uint32_t last);

  std::size_t size() const { return size_; }
  // The bytes write() needs: the page and the slack its block copies write past a row.
  std::size_t capacity() const { return size_ + kBlock; }
  void write(char* out) const;

 private:
  static constexpr std::size_t kBlock = 32;  // rows are copied in whole blocks of this size
  static constexpr std::size_t kFields = 4;  // IPv4, IPv6 groups, IPv4 again, host name octets

  using Tails = std::array<std::array<char, 4>, 256>;  // a last octet's digits, per octet

  // Where an address's last-octet digits go in its row, stored as one four-byte word: the
  // digits, then the row's own bytes behind them.
  struct Patch {
    std::uint32_t at;
    std::uint32_t mask;    // the digits' bytes among the four
    std::uint32_t behind;  // the row's bytes among the four, the digits' places 0
    const Tails* tails;
  };
  // Addresses of one block whose texts all have the same widths.
  struct Run {
    std::string row;  // the first address's row, zero-padded to whole blocks
    std::size_t size;
    unsigned first;  // last octet of the first address
    unsigned end;
    std::array<Patch, kFields> patches;
  };

  std::string head_;  // the response up to the first row
  std::string tail_;  // from the table's end on
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

}  // namespace floor_page
