#include "registry/decode.hpp"

#include "convert/ipv4.hpp"
#include "convert/range.hpp"
#include "limits/limits.hpp"
#include "text/ascii.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace mapper::registry {

namespace {

using boost::json::error_code;
using boost::json::string_view;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Appends raw string bytes with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD on its own, so a truncated sequence yields one replacement per byte.
void appendValidUtf8(std::string& out, std::string_view raw) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  const auto length = static_cast<std::int32_t>(raw.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(kReplacement);
      i = start + 1;
    } else {
      out.append(raw.substr(start, i - start));
    }
  }
}

// The code unit of a \uXXXX escape starting at `at`, or -1 when there is none.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = text::hexDigitValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Offsets of the \uXXXX escapes inside strings that name a surrogate without its partner.
std::vector<std::size_t> unpairedSurrogates(std::string_view text) {
  std::vector<std::size_t> found;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      inString = !inString;
      continue;
    }
    if (!inString || c != '\\') continue;
    const int unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // a one-character escape such as \" or \\: skip the escaped character
      continue;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
      i += 11;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) found.push_back(i);
    i += 5;
  }
  return found;
}

// Registration members are matched by Unicode simple case folding; the exact spelling is
// checked first only because it is the common case. Names with invalid UTF-8 match nothing.
bool foldedEquals(std::string_view name, std::string_view key) {
  if (name == key) return true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  for (char expected : key) {
    if (i >= length) return false;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || u_foldCase(c, U_FOLD_CASE_DEFAULT) != static_cast<UChar32>(expected)) return false;
  }
  return i == length;
}

enum class Member { none, hostname, duids, iaids, ipv4s };

Member memberFor(std::string_view name) {
  if (foldedEquals(name, "hostname")) return Member::hostname;
  if (foldedEquals(name, "duids")) return Member::duids;
  if (foldedEquals(name, "iaids")) return Member::iaids;
  if (foldedEquals(name, "ipv4s")) return Member::ipv4s;
  return Member::none;
}

// Maps parser events onto a payload. A value of the wrong type marks the result as failed but
// lets the parser go on, so syntax is checked to the end of the value either way.
class PayloadHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  payload result;
  bool wrongType = false;
  // Whether the last "ipv4s" member was an array, which must then match "iaids" in length.
  bool ipv4sSent = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    // Only the top-level value may be an object; inside the registration an object is
    // wrong wherever it would be stored.
    if (depth_ > 0) wrongValue();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return leave(); }

  bool on_array_begin(error_code&) {
    if (depth_ == 1 && isList(member_)) {
      list_ = member_;
      clearList(list_);
      if (list_ == Member::ipv4s) ipv4sSent = true;
    } else {
      wrongValue();
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return leave(); }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view last, std::size_t, error_code& ec) {
    on_key_part(last, 0, ec);
    if (depth_ == 1) member_ = memberFor(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    if (storesString() || storesAddress()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view last, std::size_t, error_code& ec) {
    on_string_part(last, 0, ec);
    if (storesAddress()) {
      address();
    } else if (storesString()) {
      std::string& target = depth_ == 1 ? result.Hostname : result.DUIDs.emplace_back();
      target.clear();
      appendValidUtf8(target, text_);
    } else {
      wrongValue();
    }
    text_.clear();
    return true;
  }

  bool on_number_part(string_view part, error_code&) {
    if (storesIaid()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, string_view last, error_code&) { return number(last); }
  bool on_uint64(std::uint64_t, string_view last, error_code&) { return number(last); }
  bool on_double(double, string_view last, error_code&) { return number(last); }

  bool on_bool(bool, error_code&) {
    wrongValue();
    return true;
  }

  bool on_null(error_code&) {
    if (depth_ == 1 && isList(member_)) {
      clearList(member_);
      if (member_ == Member::ipv4s) ipv4sSent = false;
    } else if (depth_ == 2 && list_ == Member::duids) {
      result.DUIDs.emplace_back();
    } else if (depth_ == 2 && list_ == Member::iaids) {
      result.IAIDs.push_back(0);
    } else if (depth_ == 2 && list_ == Member::ipv4s) {
      // An adapter without an address would leave its IAID to the hostname's address, which
      // another adapter may hold: the client must say what it knows or send no addresses.
      wrongType = true;
    }
    // Everywhere else null is accepted and changes nothing: the top-level value, the
    // hostname, and unknown members.
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool storesString() const {
    return (depth_ == 1 && member_ == Member::hostname) || (depth_ == 2 && list_ == Member::duids);
  }
  bool storesIaid() const { return depth_ == 2 && list_ == Member::iaids; }
  bool storesAddress() const { return depth_ == 2 && list_ == Member::ipv4s; }

  static bool isList(Member member) {
    return member == Member::duids || member == Member::iaids || member == Member::ipv4s;
  }
  void clearList(Member member) {
    if (member == Member::duids) result.DUIDs.clear();
    if (member == Member::iaids) result.IAIDs.clear();
    if (member == Member::ipv4s) result.IPv4s.clear();
  }

  // An address is taken by the converter's rules, so a client cannot send a text the single
  // converter would refuse; it is kept as the 32-bit value, in host order.
  void address() {
    const auto bytes = convert::parseIPv4(text_);
    if (!bytes) {
      wrongType = true;
      return;
    }
    result.IPv4s.push_back(convert::ipToUint32(*bytes));
  }

  // A value other than null and other than what the position stores: wrong where the
  // position names one of the members, skipped where it does not.
  void wrongValue() {
    if (depth_ == 0 || (depth_ == 1 && member_ != Member::none) ||
        (depth_ == 2 && list_ != Member::none))
      wrongType = true;
  }

  // The number's literal text decides: plain digits within 32 bits, so -0, 1.0 and 1e2 fail
  // although they denote integers.
  bool number(string_view last) {
    if (!storesIaid()) {
      wrongValue();
      return true;
    }
    text_.append(last.data(), last.size());
    std::uint32_t iaid = 0;
    const char* end = text_.data() + text_.size();
    auto [stop, ec] = std::from_chars(text_.data(), end, iaid);
    if (ec == std::errc{} && stop == end) {
      result.IAIDs.push_back(iaid);
    } else {
      wrongType = true;
    }
    text_.clear();
    return true;
  }

  bool leave() {
    --depth_;
    if (depth_ == 1) list_ = Member::none;
    return true;
  }

  std::size_t depth_ = 0;
  Member member_ = Member::none;  // the member whose value comes next, at depth 1
  Member list_ = Member::none;    // the member whose array is open, at depth 2
  std::string text_;              // the key, string or number read so far
};

}  // namespace

std::expected<payload, Error> decodePayload(std::string_view body) {
  // The parser refuses a surrogate escape without its partner, but such an escape stands for
  // U+FFFD here. \ufffd has the same length, so the rewrite keeps every other byte in place.
  std::string mended;
  const auto unpaired = unpairedSurrogates(body);
  if (!unpaired.empty()) {
    mended.assign(body);
    for (std::size_t at : unpaired) mended.replace(at, 6, "\\ufffd");
    body = mended;
  }

  boost::json::parse_options options;
  options.max_depth = kLimits.bodies.jsonDepth;
  // Invalid UTF-8 in strings becomes U+FFFD instead of failing the request, and the
  // replacement is done in the handler.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<PayloadHandler> parser(options);
  error_code ec;
  // One buffer marked final: the parser stops after the first complete value and leaves
  // whatever follows it unread.
  parser.write_some(false, body.data(), body.size(), ec);
  PayloadHandler& handler = parser.handler();
  // The addresses pair with the IAIDs as the members stand at the end, whatever their order.
  const bool unmatched =
      handler.ipv4sSent && handler.result.IPv4s.size() != handler.result.IAIDs.size();
  if (ec || !parser.done() || handler.wrongType || unmatched)
    return std::unexpected(Error{"ungültiges JSON"});
  return std::move(handler.result);
}

}  // namespace mapper::registry
