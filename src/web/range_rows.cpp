#include "web/range_rows.hpp"

#include <cstring>

namespace mapper::web {

namespace {

// The host-name part of an octet: its decimal text, with one "0" in front of a single digit.
constexpr std::array<OctetText, 256> kNameOctets = octetTexts(true);

// The fields side by side with nothing around them: the layout next() hands out.
constexpr std::array<RowStamp::Hole, 3> kBareHoles = {{{0, 0}, {0, 1}, {0, 2}}};
constexpr RowStamp kBare{{}, kBareHoles};

static_assert(12 + 3 <= Template::kStampFieldMax, "a field is at most a head and three digits");

}  // namespace

RangeRows::Field RangeRows::field(std::uint32_t index) const {
  switch (index) {
    case 0:
      return {block_.IPv4Head, block_.IPv4Tails};
    case 1:
      return {block_.GroupsHead, block_.GroupsTails};
    default:  // the host name's octets: the third's text is the head, the fourth's the tail
      return {{nameHead_.data(), nameHeadSize_}, kNameOctets.data()};
  }
}

unsigned RangeRows::runEnd() const {
  unsigned end = octet_ + 1;
  for (; end < blockEnd_; ++end) {
    bool same = true;
    for (std::uint32_t index = 0; index < kRangeRowFields.size(); ++index) {
      const OctetText* tails = field(index).tails;
      same = same && tails[end].size == tails[octet_].size;
    }
    if (!same) break;
  }
  return end;
}

void RangeRows::layOut(const RowStamp& row) {
  bytes_.clear();
  tails_.clear();
  std::size_t from = 0;
  for (const RowStamp::Hole& hole : row.holes) {
    bytes_.append(row.text.substr(from, hole.at - from));
    from = hole.at;
    const Field text = field(hole.field);
    const auto start = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(text.head);
    const OctetText& tail = text.tails[octet_];
    tails_.push_back({start, static_cast<std::uint32_t>(bytes_.size()),
                      static_cast<std::uint32_t>(tail.size), text.tails});
    bytes_.append(tail.digits.data(), tail.size);
  }
  bytes_.append(row.text.substr(from));
  laidOutFor_ = row.holes.data();
}

bool RangeRows::advance(const RowStamp& row) {
  if (octet_ < runEnd_ && row.holes.data() == laidOutFor_) return true;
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

void RangeRows::writeTails(char* row) const {
  for (const Tail& tail : tails_) {
    // One to three digits in three single-byte moves, whatever the width.
    const char* digits = tail.tails[octet_].digits.data();
    char* at = row + tail.at;
    at[0] = digits[0];
    at[tail.width / 2] = digits[tail.width / 2];
    at[tail.width - 1] = digits[tail.width - 1];
  }
}

char* RangeRows::writeRow(char* out) const {
  std::memcpy(out, bytes_.data(), bytes_.size());
  writeTails(out);
  return out + bytes_.size();
}

bool RangeRows::next(std::span<std::string_view> fields) {
  if (!advance(kBare)) return false;
  writeTails(bytes_.data());
  for (std::size_t i = 0; i < tails_.size(); ++i) {
    const Tail& tail = tails_[i];
    fields[kBare.holes[i].field] = {bytes_.data() + tail.start, tail.at + tail.width - tail.start};
  }
  ++octet_;
  return true;
}

bool RangeRows::write(const RowStamp& row, std::string& out, std::size_t until) {
  const std::size_t old = out.size();
  if (old >= until) return true;
  bool more = true;
  const std::size_t rowMax = row.text.size() + row.holes.size() * Template::kStampFieldMax;
  // The start comes from the old size: g++ 12 passes the grown capacity, not the size asked for.
  out.resize_and_overwrite(until + rowMax, [&](char* data, std::size_t) {
    char* end = data + old;
    char* const stop = data + until;
    while (end < stop) {
      if (!advance(row)) {
        more = false;
        break;
      }
      for (; octet_ < runEnd_ && end < stop; ++octet_) end = writeRow(end);
    }
    return static_cast<std::size_t>(end - data);
  });
  return more;
}

}  // namespace mapper::web
