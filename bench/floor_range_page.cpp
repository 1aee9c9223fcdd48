/*
 * Builds the response for a range page from rows laid out in advance, so that writing it again is
 * little more than copying bytes. The constructor cuts a served response into head, rows and tail,
 * takes the fixed text around the address fields from the first row, and groups the addresses into
 * runs whose last-octet digits keep their widths. For each address, write() copies its run's row
 * and stores the digits from tables over it. The constructor finally calls write() itself and
 * compares the result with the served bytes, so a page it cannot reproduce ends the program.
 */
#include "floor_range_page.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace floor_page {

namespace {

[[noreturn]] void refuse(const char* why) {
  std::fprintf(stderr, "copy-floor: the range page: %s\n", why);
  std::exit(2);
}

std::string decimal(unsigned value, bool twoDigits = false) {
  std::string text = std::to_string(value);
  return twoDigits && text.size() < 2 ? "0" + text : text;
}

std::string hex(unsigned value, std::size_t width = 1) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", static_cast<int>(width), value);
  return text;
}

// The row's address texts: the address, its IPv6 groups after the prefix, the address again,
// and the host name's octets, each with how many of its last bytes the last octet gives.
struct Field {
  std::string text;
  std::size_t tail;
};
std::array<Field, 4> fieldsOf(std::uint32_t address) {
  const unsigned a = address >> 24, b = address >> 16 & 255, c = address >> 8 & 255,
                 d = address & 255;
  const std::string ipv4 = decimal(a) + "." + decimal(b) + "." + decimal(c) + "." + decimal(d);
  const std::string low = c > 0 ? hex(c) + hex(d, 2) : hex(d);
  return {{{ipv4, decimal(d).size()},
           {hex(a << 8 | b) + ":" + low, c > 0 ? 2 : low.size()},
           {ipv4, decimal(d).size()},
           {decimal(c, true) + decimal(d, true), decimal(d, true).size()}}};
}

// The texts have at most three characters; the places after them stay zero and are masked out when
// a row is written.
template <typename Text>
std::array<std::array<char, 4>, 256> tailsOf(Text text) {
  std::array<std::array<char, 4>, 256> tails{};
  for (unsigned d = 0; d < 256; ++d) text(d).copy(tails[d].data(), 4);
  return tails;
}
const auto kDecimal = tailsOf([](unsigned d) { return decimal(d); });
const auto kTwoDigits = tailsOf([](unsigned d) { return decimal(d, true); });
const auto kHex = tailsOf([](unsigned d) { return hex(d); });
const auto kTwoHex = tailsOf([](unsigned d) { return hex(d, 2); });

}  // namespace

RangePage::RangePage(std::string_view served, std::uint32_t first, std::uint32_t last) {
  // The order of the tests matters: with first above last the unsigned difference would wrap.
  if (first > last || last - first >= 1u << 24) refuse("no range of at most 2^24 addresses");
  const std::array<Field, kFields> firstFields = fieldsOf(first);
  const std::size_t rowStart = served.find("<tr><td>" + firstFields[0].text + "</td>");
  const std::size_t rowEnd = served.find('\n', rowStart);
  const std::size_t tableEnd = served.find("</table>", rowStart);
  if (rowStart == std::string_view::npos || rowEnd == std::string_view::npos ||
      tableEnd == std::string_view::npos)
    refuse("no rows for the first address in the answer");
  head_ = served.substr(0, rowStart);
  tail_ = served.substr(tableEnd);

  // The fixed pieces around the fields, from the first row.
  const std::string_view row = served.substr(rowStart, rowEnd + 1 - rowStart);
  std::array<std::string, kFields + 1> pieces;
  std::size_t from = 0;
  for (std::size_t i = 0; i < kFields; ++i) {
    // Searching on from the previous field's end is what tells the second IPv4 text from the
    // first, as the two are equal.
    const std::size_t at = row.find(firstFields[i].text, from);
    if (at == std::string_view::npos) refuse("a field of the first row is missing");
    pieces[i] = row.substr(from, at - from);
    from = at + firstFields[i].text.size();
  }
  pieces[kFields] = row.substr(from);

  // One run per stretch of a block whose tails keep their widths.
  size_ = head_.size() + tail_.size();
  for (std::uint64_t address = first; address <= last; ++address) {
    const std::array<Field, kFields> fields = fieldsOf(static_cast<std::uint32_t>(address));
    std::string text = pieces[0];
    std::array<std::size_t, kFields> ends{};
    for (std::size_t i = 0; i < kFields; ++i) {
      text += fields[i].text;
      ends[i] = text.size();
      text += pieces[i + 1];
    }
    size_ += text.size();
    const unsigned octet = address & 255;
    if (!runs_.empty()) {
      Run& run = runs_.back();
      // Octet 0 starts a new block, whose other octets differ, so it needs a new row. Within a
      // block the widths change at 10 and 100, and also at 16 where the third octet is 0 and the
      // hex digits are unpadded: four runs there, three in other full blocks.
      bool same = octet > 0 && text.size() == run.size;
      for (std::size_t i = 0; i < kFields && same; ++i)
        same = run.patches[i].mask == 0xffffffffu >> (32 - 8 * fields[i].tail);
      if (same) {
        run.end = octet + 1;
        continue;
      }
    }
    Run& run = runs_.emplace_back();
    run.size = text.size();
    run.first = octet;
    run.end = octet + 1;
    // Rounds up to whole blocks, 150 bytes to 160 for example; run.size keeps the unpadded length
    // by which rows advance.
    text.resize((text.size() + kBlock - 1) / kBlock * kBlock, '\0');
    const bool high = (address >> 8 & 255) > 0;
    const std::array<const Tails*, kFields> tables = {&kDecimal, high ? &kTwoHex : &kHex, &kDecimal,
                                                      &kTwoDigits};
    for (std::size_t i = 0; i < kFields; ++i) {
      Patch& patch = run.patches[i];
      patch.at = static_cast<std::uint32_t>(ends[i] - fields[i].tail);
      // Three digits give 0x00ffffff, the low bytes of the word, which come first in memory on a
      // little-endian machine.
      patch.mask = 0xffffffffu >> (32 - 8 * fields[i].tail);
      std::memcpy(&patch.behind, text.data() + patch.at, sizeof patch.behind);
      patch.behind &= ~patch.mask;
      patch.tails = tables[i];
    }
    run.row = std::move(text);
  }

  // The buffer needs capacity(), not size(), because the last row's padding may reach past the
  // page's end.
  std::string written(capacity(), '\0');
  write(written.data());
  written.resize(size_);
  if (written != served) {
    const auto differ = std::mismatch(written.begin(), written.end(), served.begin(), served.end());
    std::fprintf(stderr, "copy-floor: the range page differs from the answer at byte %zu\n",
                 static_cast<std::size_t>(differ.first - written.begin()));
    std::exit(2);
  }
}

void RangePage::write(char* out) const {
  out = std::copy(head_.begin(), head_.end(), out);
  for (const Run& run : runs_) {
    // Local copies: the bytes written may alias anything, so the loop would load the run's
    // fields again for every row otherwise.
    const char* const row = run.row.data();
    const std::size_t blocks = run.row.size() / kBlock;
    const std::size_t size = run.size;
    const std::array<Patch, kFields> patches = run.patches;
    for (unsigned octet = run.first; octet < run.end; ++octet) {
      for (std::size_t block = 0; block < blocks; ++block)
        std::memcpy(out + block * kBlock, row + block * kBlock, kBlock);
      for (const Patch& patch : patches) {
        std::uint32_t word;
        std::memcpy(&word, (*patch.tails)[octet].data(), sizeof word);
        word = (word & patch.mask) | patch.behind;
        std::memcpy(out + patch.at, &word, sizeof word);
      }
      // Advancing by the unpadded size lets the next row, or the tail, overwrite this row's
      // padding, so rows must be written in ascending order.
      out += size;
    }
  }
  std::copy(tail_.begin(), tail_.end(), out);
}

}  // namespace floor_page
