/*
 * Settles a body's fate from the head, testing method, then the policy's check, then media type;
 * the first test that fails decides.
 */
#include "http/body_policy.hpp"

#include "http/media_type.hpp"
#include "text/ascii.hpp"

#include <algorithm>

namespace mapper::http {

BodyPlan planBody(const BodyPolicy& policy, const Request& head) {
  if (std::ranges::find(policy.methods, head.method) == policy.methods.end()) return {};
  if (policy.check && !policy.check(head)) return {.status = BodyStatus::refused};
  if (!policy.mediaType.empty()) {
    const auto type = mediaType(head.header("Content-Type").value_or("application/octet-stream"));
    if (!type) return {.status = BodyStatus::badMediaType};
    // A well-formed but different type leaves the body unread, while a malformed one is
    // badMediaType.
    if (!text::equalsIgnoringCase(*type, policy.mediaType)) return {};
  }
  return {.status = BodyStatus::read, .limit = policy.limit};
}

}  // namespace mapper::http
