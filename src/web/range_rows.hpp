#pragma once
// How the range page writes its table rows. Per request the template lays the row out once with
// the settings' values in place (the row writer's layout); per run of addresses whose texts have
// the same widths the row is laid out again with the run's first address in it, and each address
// then costs one copy of those bytes and a few digits written over the last octet's places. The
// heads of the texts change once per 256 addresses, the widths a few times between.

#include "convert/range.hpp"
#include "template/template.hpp"
#include "web/octet_texts.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::web {

class RangeRows final : public templating::FieldRows {
 public:
  explicit RangeRows(convert::AddrRange range) : range_(range) {}

  // The row fields' names, in the order of the values next() gives. All of them are address
  // text: decimal and hex digits, "." and ":", which the escaper leaves as they are.
  static std::vector<std::string_view> fieldNames();

  // Whole rows written into the row's layout where it has one that fits (a row of text and at
  // most kSlotsMax fields that fits Template::kRowBytes with each field kFieldMax bytes long),
  // otherwise field by field.
  bool write(templating::RowWriter& row, std::string& out, std::size_t until) override;
  bool next(std::span<std::string_view> fields) override;

  static constexpr std::size_t kSlotsMax = 8;
  static constexpr std::size_t kFieldMax = 64;

 private:
  using Layout = templating::RowWriter::Layout;
  // How rows are copied: whole blocks of kCopyBlock bytes, and each tail as four bytes. Both
  // may write past the row's end, into bytes the next row overwrites, so the laid-out row is
  // padded to whole blocks with at least a tail's four bytes after the row, and writeLaidOut()
  // reserves kRowPadding bytes beyond its last row.
  static constexpr std::size_t kCopyBlock = 32;
  static constexpr std::size_t kRowPadding = kCopyBlock + sizeof(std::uint32_t);
  // How far ahead of the row being written its buffer is fetched: a few rows.
  static constexpr std::size_t kPrefetchAhead = 1024;

  // One row field: its block's head, then its tail for the address's last octet.
  struct Field {
    std::string_view head;
    const OctetText* tails;
  };
  // Where a field's tail goes in the laid-out row. Each address's tail is written as the four
  // bytes at `at`: its digits, then what the row already holds behind them, so one store of a
  // fixed size writes any width.
  struct Tail {
    std::uint32_t start;   // where the field's text starts
    std::uint32_t at;      // where its tail starts
    std::uint32_t digits;  // a mask of the tail's bytes among the four
    std::uint32_t behind;  // the row's bytes behind the tail among the four, the rest 0
    const OctetText* tails;
  };

  // The fields' texts, named as the template names them; fieldNames() and field() read them
  // from one table (range_rows.cpp).
  Field IPv4() const;
  Field IPv6Groups() const;
  Field NameOctets() const;
  struct NamedField;
  static const std::array<NamedField, 3> kFields;
  Field field(std::uint32_t index) const;
  static bool fits(const Layout& row);
  bool writeLaidOut(const Layout& row, std::string& out, std::size_t until);
  // Makes the next address current, laying `row` out again when a run or block starts or the
  // row is another; false after the last address.
  bool advance(const Layout& row);
  // One past the last octet from octet_ on whose tails have the same widths as octet_'s.
  unsigned runEnd() const;
  void layOut(const Layout& row);
  // The tail of the address with last octet `octet` over its place in a laid-out `row`.
  static void putTail(char* row, const Tail& tail, unsigned octet);
  // Rows from the current address to the run's end or past `stop`, whichever comes first.
  char* writeRun(char* out, const char* stop);

  convert::AddrRange range_;
  convert::addrBlock block_;
  std::array<char, 3> nameHead_{};  // the third octet's part of the host name
  std::size_t nameHeadSize_ = 0;
  unsigned octet_ = 0;     // the current address's last octet
  unsigned blockEnd_ = 0;  // one past the block's last octet; 0 before the first block
  unsigned runEnd_ = 0;    // one past the run's last octet
  const Layout::Slot* laidOutFor_ = nullptr;
  std::string bytes_;  // the row of the run's first address, padded to whole copy blocks
  std::size_t rowSize_ = 0;
  std::size_t blocks_ = 0;  // the copy blocks the padded row fills
  std::array<Tail, kSlotsMax> tails_{};
  std::size_t tailCount_ = 0;
};

}  // namespace mapper::web
