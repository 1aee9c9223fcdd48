/*
 * Judges a request head in two stages: HeadScanner finds its end in the raw bytes and checks the
 * request line, and checkFields() judges the fields once parsed. A status of 0 means no objection;
 * anything else is the HTTP status to refuse with. The scanner remembers its position between
 * calls, so each call must pass the same head from its first byte, with new bytes appended.
 */
#include "http/protocol.hpp"

#include <boost/beast/core/string.hpp>

#include <cstring>

namespace mapper::http {

namespace {

namespace bhttp = boost::beast::http;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Strips spaces and tabs at both ends; a blank value gives an empty view.
std::string_view trimmed(boost::beast::string_view value) {
  std::string_view text(value.data(), value.size());
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool sameText(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

unsigned checkContentLength(const bhttp::fields& fields) {
  const auto count = fields.count(bhttp::field::content_length);
  if (count == 0) return 0;
  // The parser accepts repeated equal values ("5, 5"); one plain number is the only safe form.
  if (count > 1) return 400;
  const auto value = trimmed(fields[bhttp::field::content_length]);
  if (value.empty()) return 400;
  for (char c : value)
    if (!isDigit(c)) return 400;
  return 0;
}

unsigned checkTransferEncoding(const bhttp::fields& fields, unsigned version) {
  const auto count = fields.count(bhttp::field::transfer_encoding);
  if (count == 0) return 0;
  // Both framings at once is how requests are smuggled past a proxy; HTTP/1.0 has no
  // transfer codings at all, so its framing cannot be trusted either.
  if (fields.count(bhttp::field::content_length) > 0 || version < 11) return 400;
  // Only a single "chunked" is accepted, in any letter case; "gzip, chunked" gets 501.
  if (count > 1 || !sameText(trimmed(fields[bhttp::field::transfer_encoding]), "chunked"))
    return 501;
  return 0;
}

}  // namespace

HeadScanner::State HeadScanner::scan(std::span<char> bytes) {
  while (scanned_ < bytes.size()) {
    // Resumes where the last call stopped, so bytes already searched are not searched again when a
    // head arrives in pieces.
    const void* found = std::memchr(bytes.data() + scanned_, '\n', bytes.size() - scanned_);
    if (found == nullptr) {
      scanned_ = bytes.size();
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    // Each line must end in CRLF. The first test comes first because an LF at index 0 has no byte
    // before it to read.
    if (lf == lineStart_ || bytes[lf - 1] != '\r') {
      status_ = 400;
      return State::refused;
    }
    // Only the request line starts at 0. An empty one has no space in it and so gets 400.
    if (lineStart_ == 0) {
      status_ = checkRequestLine(bytes.subspan(0, lf - 1));
      if (status_ != 0) return State::refused;
    } else if (lf - lineStart_ == 1) {
      // The blank line ends the head: in "GET / HTTP/1.1\r\n\r\n" its LF is at 17 and its line
      // starts at 16, so the head is 18 bytes.
      headSize_ = lf + 1;
      if (headSize_ > kHeadLimit) break;
      return State::complete;
    }
    lineStart_ = scanned_ = lf + 1;
  }
  // Catches both a complete head that is too long and an unfinished one already past the limit,
  // without waiting for its end.
  if (scanned_ > kHeadLimit || headSize_ > kHeadLimit) {
    status_ = 431;
    return State::refused;
  }
  return State::incomplete;
}

// Looks only at the version after the last space; the method and target are not examined here.
unsigned checkRequestLine(std::span<char> line) {
  const std::string_view text(line.data(), line.size());
  const auto space = text.rfind(' ');
  if (space == std::string_view::npos) return 400;
  const std::string_view version = text.substr(space + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7]))
    return 400;
  if (version[5] != '1') return 505;
  // Changes the caller's buffer: "HTTP/1.7" becomes "HTTP/1.1", so whatever parses these bytes
  // next sees 1.1.
  if (version[7] > '1') line[space + 8] = '1';
  return 0;
}

FieldVerdict checkFields(const bhttp::fields& fields, unsigned version) {
  FieldVerdict verdict;
  const auto hosts = fields.count(bhttp::field::host);
  // HTTP/1.0 requests may omit Host, but no version may repeat it.
  if (hosts > 1 || (hosts == 0 && version >= 11)) {
    verdict.status = 400;
    return verdict;
  }
  verdict.status = checkContentLength(fields);
  if (verdict.status == 0) verdict.status = checkTransferEncoding(fields, version);
  if (verdict.status != 0) return verdict;
  const auto [first, last] = fields.equal_range(bhttp::field::expect);
  for (auto field = first; field != last; ++field) {
    if (!sameText(trimmed(field->value()), "100-continue")) {
      verdict.status = 417;
      return verdict;
    }
    // An HTTP/1.0 request may carry the expectation, but it is ignored.
    verdict.expectsContinue = version >= 11;
  }
  return verdict;
}

}  // namespace mapper::http
