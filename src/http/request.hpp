#pragma once
// A request as handlers see it. The views point into the connection's buffers and stay
// valid until the handler's coroutine returns.

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string_view>

namespace mapper::http {

struct Request {
  std::string_view method;  // exactly as sent: methods are compared as case-sensitive text
  std::string_view target;  // the raw request-target
  std::string_view path;    // the target's path, %-decoded
  std::string_view query;   // the raw query string, without the "?"; empty when there is none
  bool hasQuery = false;    // a "?" stood in the target, even with nothing after it
  unsigned version = 11;    // 10 or 11
  const boost::beast::http::fields* fields = nullptr;

  // The body, read only when the route's body limit for this request was above zero.
  std::string_view body;
  // The body was longer than the route allowed; it was not read and the connection closes
  // after the response.
  bool bodyTooLarge = false;

  // The first field of that name (case-insensitive), or nothing when it is absent.
  std::optional<std::string_view> header(std::string_view name) const {
    if (fields == nullptr) return std::nullopt;
    auto it = fields->find(boost::beast::string_view(name.data(), name.size()));
    if (it == fields->end()) return std::nullopt;
    auto value = it->value();
    return std::string_view(value.data(), value.size());
  }
};

}  // namespace mapper::http
