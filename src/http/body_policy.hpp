#pragma once
// What a route does with a request's body, declared once per route and applied by planBody
// alone, so the server, the tests and the fuzzers cannot disagree on it.

#include "http/request.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace mapper::http {

// A check of the head before any body byte is read; false leaves the body unread.
using HeadCheck = std::function<bool(const Request&)>;

struct BodyPolicy {
  std::vector<std::string_view> methods{};  // whose body is read (case-sensitive); none: no body
  std::string_view mediaType{};             // the only media type read; empty: any
  std::size_t limit = 0;                    // the most bytes read; a longer body is tooLarge
  HeadCheck check{};                        // empty: every head passes
};

struct BodyPlan {
  // `read`: read up to `limit` bytes (a longer body becomes tooLarge); otherwise the body's
  // final status, with nothing to read.
  BodyStatus status = BodyStatus::unread;
  std::size_t limit = 0;
};

// Decides from the head alone. A Content-Type that is absent counts as
// application/octet-stream. May throw what the policy's check throws.
BodyPlan planBody(const BodyPolicy& policy, const Request& head);

}  // namespace mapper::http
