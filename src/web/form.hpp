#pragma once
// Form values of the page routes: the urlencoded body, when the route's body policy read one,
// then the query string.

#include "error/error.hpp"
#include "http/request.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mapper::web {

// A checked form, kept as the request's encoded text: a page asks for a field or two, and
// decoding every piece up front would cost far more than the body, up to tens of bytes for each
// two-byte piece such as "a&". Points into the request, which must outlive it.
class FormFields {
 public:
  // The field's first value, decoded, body values before query values; empty when absent.
  std::string value(std::string_view name) const;

 private:
  friend std::expected<FormFields, Error> parseForm(const http::Request& request);
  std::string_view body_;
  std::string_view query_;
};

// The body the form routes read; its limit is Limits::Bodies::form.
inline constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

// Fails with "Ungültiges Formular" on a malformed media type, a body over the limit, a piece
// holding ";" or a malformed %-escape.
std::expected<FormFields, Error> parseForm(const http::Request& request);

}  // namespace mapper::web
