#pragma once
// Beast's HTTP/1 request grammar with storage of our own: the request line and fields go into
// a Fields block that holds any field the head limit allows, and body bytes go to a string of
// the reader's choosing, or nowhere while a body is skipped. A chunked body's trailer is dropped.

#include "http/fields.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace mapper::server {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `line` takes the method and target, `fields` the fields; both must outlive the parser.
  RequestParser(std::string& line, http::Fields& fields);

  // Body bytes from now on append to `out`; nullptr drops them.
  void bodyInto(std::string* out) { body_ = out; }

  std::string_view method() const { return std::string_view(line_).substr(0, methodSize_); }
  std::string_view target() const { return std::string_view(line_).substr(methodSize_); }
  unsigned version() const { return version_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(http::Field field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::string& line_;
  http::Fields& fields_;
  std::size_t methodSize_ = 0;
  unsigned version_ = 11;
  std::string* body_ = nullptr;
};

}  // namespace mapper::server
