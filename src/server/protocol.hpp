#pragma once
// Checks on a request head that the HTTP parser does not make itself. Each returns the status
// to refuse the request with, or 0 when the request may proceed.

#include "http/fields.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace mapper::server {

// Finds the end of a request head as its bytes arrive. Every line must end in CRLF, and a
// field that frames or routes the request (Host, Content-Length, Transfer-Encoding, Expect,
// Authorization) may not be continued on another line: a proxy that does not join folded lines
// would read a different value, and so a different request, from the same bytes.
class HeadScanner {
 public:
  enum class State { incomplete, complete, refused };

  // `bytes` starts at the request line and only grows between calls (it may move). The request
  // line is checked as soon as it is complete, and a higher minor version of HTTP/1 is lowered
  // in place to 1.1 for the parser, which knows only 1.0 and 1.1.
  State scan(std::span<char> bytes);
  // The head's length once complete; the refusing status once refused.
  std::size_t headSize() const { return headSize_; }
  unsigned status() const { return status_; }
  // The lines between the request line and the empty one: the most fields the head can hold.
  std::size_t fieldLines() const { return fieldLines_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t lineStart_ = 0;
  std::size_t headSize_ = 0;
  std::size_t fieldLines_ = 0;
  unsigned status_ = 0;
  // The line before is the request line or a field that may not be folded.
  bool unfoldable_ = true;
};

// The request line without its CRLF. A well-formed version other than HTTP/1.x gives 505, a
// malformed one 400; HTTP/1.2 to HTTP/1.9 pass, served as the highest minor version this
// server implements.
unsigned checkRequestLine(std::string_view line);

struct FieldVerdict {
  unsigned status = 0;
  bool expectsContinue = false;  // the client waits for "100 Continue" before sending the body
};

// Host, Content-Length, Transfer-Encoding, Expect and Authorization of a parsed head; `version` is
// 10 or 11.
FieldVerdict checkFields(const http::Fields& fields, unsigned version);

// Whether a Host value is uri-host [ ":" port ] (RFC 3986), which includes the empty value.
bool isValidHost(std::string_view host);

}  // namespace mapper::server
