#pragma once
// Errors are values: a function that can fail returns std::expected<T, Error>, and the caller
// shows the German message on the page or sends it as a plain-text response.

#include <string>

namespace mapper {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace mapper
