#include "server/protocol.hpp"

#include "limits/limits.hpp"
#include "text/ascii.hpp"

#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstring>

namespace mapper::server {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The fields whose value decides how a request is framed, routed or authorised.
bool mustNotFold(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  for (const std::string_view framing :
       {"host", "content-length", "transfer-encoding", "expect", "authorization"})
    if (text::equalsIgnoringCase(name, framing)) return true;
  return false;
}

unsigned checkHost(const http::Fields& fields, unsigned version) {
  const auto hosts = fields.count(http::Field::host);
  if (hosts > 1 || (hosts == 0 && version >= 11)) return 400;
  if (hosts == 1 && !isValidHost(*fields.find(http::Field::host))) return 400;
  return 0;
}

unsigned checkContentLength(const http::Fields& fields) {
  const auto count = fields.count(http::Field::content_length);
  if (count == 0) return 0;
  // The parser accepts repeated equal values ("5, 5"); one plain number is the only safe form.
  if (count > 1) return 400;
  const auto value = trimmed(*fields.find(http::Field::content_length));
  if (value.empty()) return 400;
  for (char c : value)
    if (!text::isAsciiDigit(c)) return 400;
  return 0;
}

unsigned checkTransferEncoding(const http::Fields& fields, unsigned version) {
  const auto count = fields.count(http::Field::transfer_encoding);
  if (count == 0) return 0;
  // Both framings at once is how requests are smuggled past a proxy; HTTP/1.0 has no
  // transfer codings at all, so its framing cannot be trusted either.
  if (fields.count(http::Field::content_length) > 0 || version < 11) return 400;
  if (count > 1 ||
      !text::equalsIgnoringCase(trimmed(*fields.find(http::Field::transfer_encoding)), "chunked"))
    return 501;
  return 0;
}

}  // namespace

HeadScanner::State HeadScanner::scan(std::span<char> bytes) {
  while (scanned_ < bytes.size()) {
    const void* found = std::memchr(bytes.data() + scanned_, '\n', bytes.size() - scanned_);
    if (found == nullptr) {
      scanned_ = bytes.size();
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (lf == lineStart_ || bytes[lf - 1] != '\r') {
      status_ = 400;
      return State::refused;
    }
    if (lineStart_ == 0) {
      status_ = checkRequestLine({bytes.data(), lf - 1});
      if (status_ != 0) return State::refused;
      // The version is the line's last eight bytes, "HTTP/1.x".
      if (bytes[lf - 2] > '1') bytes[lf - 2] = '1';
    } else if (lf - lineStart_ == 1) {
      headSize_ = lf + 1;
      if (headSize_ > kLimits.http.headBytes) break;
      return State::complete;
    } else if (bytes[lineStart_] == ' ' || bytes[lineStart_] == '\t') {
      // obs-fold: this line continues the field before it.
      if (unfoldable_) {
        status_ = 400;
        return State::refused;
      }
    } else {
      ++fieldLines_;
      unfoldable_ = mustNotFold({bytes.data() + lineStart_, lf - 1 - lineStart_});
    }
    lineStart_ = scanned_ = lf + 1;
  }
  if (scanned_ > kLimits.http.headBytes || headSize_ > kLimits.http.headBytes) {
    status_ = 431;
    return State::refused;
  }
  return State::incomplete;
}

unsigned checkRequestLine(std::string_view line) {
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos) return 400;
  const std::string_view version = line.substr(space + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !text::isAsciiDigit(version[5]) ||
      version[6] != '.' || !text::isAsciiDigit(version[7]))
    return 400;
  return version[5] == '1' ? 0 : 505;
}

bool isValidHost(std::string_view host) {
  // Nearly every Host is a name or IPv4 address and a port: a run of reg-name characters, which
  // is a valid uri-host whatever its order, then ":" and digits. Taking that form by character
  // class alone saves the full authority grammar, which costs as much as the rest of the
  // request's rules together; escapes and IP literals still go through it.
  static constexpr auto kRegName = boost::urls::unreserved_chars + boost::urls::sub_delim_chars;
  const char* const end = host.data() + host.size();
  const char* const colon = boost::urls::grammar::find_if_not(host.data(), end, kRegName);
  if (colon == end ||
      (*colon == ':' &&
       boost::urls::grammar::find_if_not(colon + 1, end, boost::urls::grammar::digit_chars) == end))
    return true;
  // An authority is [ userinfo "@" ] host [ ":" port ]; a Host value may not have the first.
  const auto authority = boost::urls::parse_authority(host);
  return authority && !authority->has_userinfo();
}

FieldVerdict checkFields(const http::Fields& fields, unsigned version) {
  FieldVerdict verdict;
  // Which of two credentials counts would depend on who reads them.
  if (fields.count(http::Field::authorization) > 1) {
    verdict.status = 400;
    return verdict;
  }
  verdict.status = checkHost(fields, version);
  if (verdict.status == 0) verdict.status = checkContentLength(fields);
  if (verdict.status == 0) verdict.status = checkTransferEncoding(fields, version);
  if (verdict.status != 0) return verdict;
  fields.forEach(http::Field::expect, [&](std::string_view value) {
    if (!text::equalsIgnoringCase(trimmed(value), "100-continue"))
      verdict.status = 417;
    else if (version >= 11)
      verdict.expectsContinue = true;
  });
  if (verdict.status != 0) verdict.expectsContinue = false;
  return verdict;
}

}  // namespace mapper::server
