/*
 * Replaces the body a handler has begun with a text error, while headers not named here stay as
 * the handler set them.
 */
#include "http/plain_error.hpp"

namespace mapper::http {

void plainError(Response& response, unsigned status, std::string_view message) {
  // The handler's length described the body that is cleared below.
  response.eraseHeader("Content-Length");
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setStatus(status);
  response.body().clear();
  response.write(message);
  response.write("\n");
}

void refuseMethod(Response& response, std::string_view allowed, std::string_view message) {
  plainError(response, 405, message);
  response.setHeader("Allow", allowed);
}

}  // namespace mapper::http
