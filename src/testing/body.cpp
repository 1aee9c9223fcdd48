/*
 * Turns the plan made from the policy into the request's status and body.
 */
#include "testing/body.hpp"

namespace mapper::testing {

void deliverBody(const http::BodyPolicy& policy, http::Request& request, std::string_view body) {
  const http::BodyPlan plan = http::planBody(policy, request);
  request.bodyStatus = plan.status;
  request.body = {};
  if (plan.status != http::BodyStatus::read) return;
  // With a limit of 10, 10 bytes pass and 11 do not.
  if (body.size() > plan.limit)
    request.bodyStatus = http::BodyStatus::tooLarge;
  else
    request.body = body;
}

}  // namespace mapper::testing
