#include "server/request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace mapper::server {

RequestParser::RequestParser(std::string& line, http::Fields& fields)
    : line_(line), fields_(fields) {}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code& ec) {
  line_.assign(method.data(), method.size()).append(target.data(), target.size());
  methodSize_ = method.size();
  version_ = static_cast<unsigned>(version);
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = boost::beast::http::error::bad_version;  // a request parser never sees a status line
}

void RequestParser::on_field_impl(http::Field field, string_view name, string_view value,
                                  error_code& ec) {
  ec = {};
  // Fields after the header are a chunked body's trailer: taken into the header fields, they
  // would reach handlers as if the client had sent them before the body, and they could grow
  // the block the head sized. Nothing here reads a trailer, so it is dropped.
  if (is_header_done()) return;
  fields_.add(field, {name.data(), name.size()}, {value.data(), value.size()});
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  // The parser has already held the declared length against the body limit.
  if (body_ != nullptr && length) body_->reserve(static_cast<std::size_t>(*length));
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (body_ != nullptr) body_->append(body.data(), body.size());
  ec = {};
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
  ec = {};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(error_code& ec) {
  ec = {};
}

}  // namespace mapper::server
