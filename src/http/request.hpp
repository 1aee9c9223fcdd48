#pragma once
// A request as handlers see it. The views point into the connection's buffers and stay
// valid until the handler's coroutine returns.

#include "http/fields.hpp"

#include <optional>
#include <string_view>

namespace mapper::http {

// What became of the body, as the route's body policy decided from the head.
enum class BodyStatus {
  unread,        // the route takes no body for this method or media type; any sent is skipped
  read,          // `Request::body` holds it
  tooLarge,      // longer than the route allows: not read, and the connection closes
  refused,       // the route's check of the head failed (no valid token): not read
  badMediaType,  // the Content-Type is malformed: not read
};

struct Request {
  std::string_view method;  // exactly as sent: methods are compared as case-sensitive text
  std::string_view target;  // the raw request-target
  std::string_view path;    // the target's path, %-decoded
  std::string_view query;   // the raw query string, without the "?"; empty when there is none
  unsigned version = 11;    // 10 or 11
  const Fields* fields = nullptr;
  // The client's address, as text: the peer's, or the one a trusted proxy names for it; empty
  // where there is none.
  std::string_view peer;
  // The connection comes from a trusted proxy, whose forwarded fields say what the client asked.
  bool viaTrustedProxy = false;

  BodyStatus bodyStatus = BodyStatus::unread;
  std::string_view body;  // empty unless bodyStatus is `read`

  // The first field of that name (case-insensitive), or nothing when it is absent.
  std::optional<std::string_view> header(std::string_view name) const {
    return fields == nullptr ? std::nullopt : fields->find(name);
  }
};

}  // namespace mapper::http
