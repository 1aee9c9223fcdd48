#include "web/range_rows.hpp"

#include "template/fields.hpp"

#include <algorithm>
#include <cstring>

namespace mapper::web {

namespace {

// The host-name part of an octet: its decimal text, with one "0" in front of a single digit.
constexpr std::array<OctetText, 256> kNameOctets = decimalOctets(true);

// The fields side by side with nothing around them, one slot each: the layout next() hands out.
constexpr std::array<templating::RowWriter::Layout::Slot, 3> kBareSlots = {
    {{0, 0}, {0, 1}, {0, 2}}};
constexpr templating::RowWriter::Layout kBare{{}, kBareSlots};

static_assert(12 + 3 <= RangeRows::kFieldMax, "a field is at most a head and three digits");

}  // namespace

struct RangeRows::NamedField {
  std::string_view name;
  Field (RangeRows::*text)() const;
};

// The name is the function's, spelled once.
#define MAPPER_RANGE_FIELD(name) \
  NamedField {                   \
#name, &RangeRows::name      \
  }
const std::array<RangeRows::NamedField, 3> RangeRows::kFields = {{
    MAPPER_RANGE_FIELD(IPv4),
    MAPPER_RANGE_FIELD(IPv6Groups),
    MAPPER_RANGE_FIELD(NameOctets),
}};
#undef MAPPER_RANGE_FIELD

std::vector<std::string_view> RangeRows::fieldNames() {
  return templating::fieldNames(kFields);
}

RangeRows::Field RangeRows::IPv4() const {
  return {block_.IPv4Head, ipv4Tails()};
}

RangeRows::Field RangeRows::IPv6Groups() const {
  return {block_.GroupsHead, groupsTails(block_)};
}

// The host name's octets: the third's text is the head, the fourth's the tail.
RangeRows::Field RangeRows::NameOctets() const {
  return {{nameHead_.data(), nameHeadSize_}, kNameOctets.data()};
}

RangeRows::Field RangeRows::field(std::uint32_t index) const {
  return (this->*kFields[index].text)();
}

unsigned RangeRows::runEnd() const {
  unsigned end = blockEnd_;
  for (std::uint32_t index = 0; index < kFields.size(); ++index) {
    // A tail never gets shorter as the octet grows, so its width changes where it first differs.
    const OctetText* tails = field(index).tails;
    const std::size_t width = tails[octet_].size;
    end = static_cast<unsigned>(
        std::partition_point(tails + octet_, tails + end,
                             [width](const OctetText& tail) { return tail.size == width; }) -
        tails);
  }
  return end;
}

namespace {

// std::copy, not memcpy: the bare layout's text is empty, and an empty view may hold no pointer.
char* put(char* at, std::string_view bytes) {
  return std::copy(bytes.begin(), bytes.end(), at);
}

}  // namespace

void RangeRows::layOut(const Layout& row) {
  // Sized for the longest fields once, so laying out again per run never allocates.
  bytes_.resize(row.text.size() + row.slots.size() * kFieldMax + kRowPadding);
  char* const start = bytes_.data();
  char* at = start;
  tailCount_ = 0;
  std::size_t from = 0;
  for (const Layout::Slot& slot : row.slots) {
    at = put(at, row.text.substr(from, slot.at - from));
    from = slot.at;
    const Field text = field(slot.field);
    Tail& tail = tails_[tailCount_++];
    tail.start = static_cast<std::uint32_t>(at - start);
    at = put(at, text.head);
    tail.at = static_cast<std::uint32_t>(at - start);
    tail.tails = text.tails;
    const OctetText& digits = text.tails[octet_];
    at = put(at, {digits.digits.data(), digits.size});
    std::array<unsigned char, 4> mask{};
    std::fill_n(mask.begin(), digits.size, 0xff);
    std::memcpy(&tail.digits, mask.data(), mask.size());
  }
  at = put(at, row.text.substr(from));
  rowSize_ = static_cast<std::size_t>(at - start);
  blocks_ = (rowSize_ + sizeof(std::uint32_t) + kCopyBlock - 1) / kCopyBlock;
  std::memset(at, 0, blocks_ * kCopyBlock - rowSize_);
  // Taken once every tail is in place: the bytes behind one may be the next one's.
  for (std::size_t i = 0; i < tailCount_; ++i) {
    Tail& tail = tails_[i];
    std::memcpy(&tail.behind, start + tail.at, sizeof tail.behind);
    tail.behind &= ~tail.digits;
  }
  laidOutFor_ = row.slots.data();
}

bool RangeRows::advance(const Layout& row) {
  if (octet_ < runEnd_ && row.slots.data() == laidOutFor_) return true;
  if (octet_ == blockEnd_) {
    if (!range_.next(block_)) return false;
    octet_ = block_.first[3];
    blockEnd_ = block_.lastOctet + 1u;
    const OctetText& third = kNameOctets[block_.first[2]];
    std::memcpy(nameHead_.data(), third.digits.data(), third.size);
    nameHeadSize_ = third.size;
  }
  runEnd_ = runEnd();
  layOut(row);
  return true;
}

void RangeRows::putTail(char* row, const Tail& tail, unsigned octet) {
  std::uint32_t word = 0;
  std::memcpy(&word, tail.tails[octet].digits.data(), sizeof word);
  word = (word & tail.digits) | tail.behind;
  std::memcpy(row + tail.at, &word, sizeof word);
}

char* RangeRows::writeRun(char* out, const char* stop) {
  // Local copies, which the row bytes written cannot alias, so nothing is loaded again per row.
  const char* const laidOut = bytes_.data();
  const std::size_t blocks = blocks_;
  const std::size_t size = rowSize_;
  const std::size_t count = tailCount_;
  std::array<Tail, kSlotsMax> tails;
  std::copy_n(tails_.begin(), count, tails.begin());
  const unsigned end = runEnd_;
  unsigned octet = octet_;
  for (; octet < end && out < stop; ++octet) {
    // By the time rows are written again, the kernel's copy of the last flush into the socket
    // has pushed this buffer out of the cache: fetching its lines a few rows ahead, for
    // writing, keeps the stores from waiting on them (a prefetch past the end is harmless).
    __builtin_prefetch(out + kPrefetchAhead, 1);
    for (std::size_t block = 0; block < blocks; ++block)
      std::memcpy(out + block * kCopyBlock, laidOut + block * kCopyBlock, kCopyBlock);
    for (std::size_t i = 0; i < count; ++i) putTail(out, tails[i], octet);
    out += size;
  }
  octet_ = octet;
  return out;
}

bool RangeRows::next(std::span<std::string_view> fields) {
  if (!advance(kBare)) return false;
  for (std::size_t i = 0; i < tailCount_; ++i) {
    const Tail& tail = tails_[i];
    putTail(bytes_.data(), tail, octet_);
    fields[kBare.slots[i].field] = {bytes_.data() + tail.start,
                                    tail.at + tail.tails[octet_].size - tail.start};
  }
  ++octet_;
  return true;
}

bool RangeRows::fits(const Layout& row) {
  return row.slots.size() <= kSlotsMax &&
         row.text.size() + row.slots.size() * kFieldMax <= templating::Template::kRowBytes;
}

bool RangeRows::write(templating::RowWriter& row, std::string& out, std::size_t until) {
  const Layout* layout = row.layout();
  if (layout != nullptr && fits(*layout)) return writeLaidOut(*layout, out, until);
  return FieldRows::write(row, out, until);
}

bool RangeRows::writeLaidOut(const Layout& row, std::string& out, std::size_t until) {
  const std::size_t old = out.size();
  if (old >= until) return true;
  bool more = true;
  const std::size_t rowMax = row.text.size() + row.slots.size() * kFieldMax + kRowPadding;
  // The start comes from the old size: g++ 12 passes the grown capacity, not the size asked for.
  out.resize_and_overwrite(until + rowMax, [&](char* data, std::size_t) {
    char* end = data + old;
    char* const stop = data + until;
    while (end < stop) {
      if (!advance(row)) {
        more = false;
        break;
      }
      end = writeRun(end, stop);
    }
    return static_cast<std::size_t>(end - data);
  });
  return more;
}

}  // namespace mapper::web
