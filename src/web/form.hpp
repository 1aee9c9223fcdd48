#pragma once
// Form values of the page routes: the urlencoded body, when the route's body policy read one,
// then the query string.

#include "error/error.hpp"
#include "http/request.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mapper::web {

// A field a page reads from its form, and the member of the page's record that takes its value.
template <class Form>
struct FormField {
  std::string_view name;
  std::string Form::*value;
};

// A form field's name, checked while compiling against the member its value goes to: each
// form field echoes into the page field of its name, which the record's member carries in upper
// camel case, so a name bound to another member fails to build.
consteval std::string_view formName(std::string_view name, std::string_view member) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (name.size() != member.size()) throw "a form field goes to the member of its name";
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower(name[i]) != lower(member[i])) throw "a form field goes to the member of its name";
  return name;
}

// The form field `name` and the member of the page's record that echoes it.
#define MAPPER_FORM_FIELD(name, Record, member)             \
  ::mapper::web::FormField<Record> {                        \
    ::mapper::web::formName(name, #member), &Record::member \
  }

// The body the form routes read; its limit is Limits::Bodies::form.
inline constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

// Checks the form and decodes, in the same walk, each value `names` asks for into its place in
// `values`: a field's first value, body values before query values, empty when absent. Every
// piece is decoded once; only the values asked for are kept, since keeping every piece would
// cost far more than the body, up to tens of bytes for each two-byte piece such as "a&". Fails
// with "Ungültiges Formular" on a malformed media type, a body over the limit, a piece holding
// ";" or a malformed %-escape.
std::expected<void, Error> readForm(const http::Request& request,
                                    std::span<const std::string_view> names,
                                    std::span<std::string* const> values);

// The page's record with the values of `fields` filled in, everything else as made.
template <class Form, std::size_t N>
std::expected<Form, Error> parseForm(const http::Request& request,
                                     const std::array<FormField<Form>, N>& fields) {
  Form form{};
  std::array<std::string_view, N> names;
  std::array<std::string*, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = fields[i].name;
    values[i] = &(form.*fields[i].value);
  }
  if (auto read = readForm(request, names, values); !read) return std::unexpected(read.error());
  return form;
}

}  // namespace mapper::web
