#pragma once
// Form values of the page routes: the urlencoded body of POST, PUT and PATCH requests, then
// the query string.

#include "error.hpp"
#include "http/request.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mapper::web {

class form {
 public:
  // The field's first value, body values before query values; empty when absent.
  std::string_view value(std::string_view name) const;

 private:
  friend std::expected<form, Error> parseForm(const http::Request& request);
  std::vector<std::pair<std::string, std::string>> fields_;
};

inline constexpr std::size_t kFormBodyLimit = std::size_t{10} << 20;

// Fails with "Ungültiges Formular" on a malformed media type, a body over the limit, a piece
// holding ";" or a malformed %-escape.
std::expected<form, Error> parseForm(const http::Request& request);

// The body limit of the form routes: kFormBodyLimit for a urlencoded POST, PUT or PATCH, else 0
// (the body is never read).
std::size_t formBodyLimit(const http::Request& request);

}  // namespace mapper::web
