// Form parsing: any method, Content-Type, body and query string must give either the
// "Ungültiges Formular" error or fields whose values can be read back safely.
#include "web/form.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "post"};
constexpr std::array<std::string_view, 4> kNames = {"ipv4", "start", "end", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  mapper::http::Request request;
  request.method = kMethods[in.ConsumeIntegralInRange<std::size_t>(0, kMethods.size() - 1)];
  boost::beast::http::fields fields;
  if (in.ConsumeBool())
    fields.set(boost::beast::http::field::content_type, in.ConsumeRandomLengthString(80));
  const std::string body = in.ConsumeRandomLengthString();
  const std::string name = in.ConsumeRandomLengthString(16);
  const std::string query = in.ConsumeRemainingBytesAsString();

  request.fields = &fields;
  request.query = query;
  request.hasQuery = !query.empty();
  // The server reads a body only up to the route's limit, and flags a longer one unread.
  const std::size_t limit = mapper::web::formBodyLimit(request);
  if (body.size() <= limit)
    request.body = body;
  else
    request.bodyTooLarge = limit > 0;

  const auto form = mapper::web::parseForm(request);
  if (!form) {
    if (form.error().message != "Ungültiges Formular") std::abort();
    return 0;
  }
  // Decoding never lengthens text, so no value can outgrow its source.
  const std::size_t source = request.body.size() + query.size();
  for (const auto field : kNames)
    if (form->value(field).size() > source) std::abort();
  if (form->value(name).size() > source) std::abort();
  return 0;
}
