// Form parsing: any method, Content-Type, body and query string must give either the
// "Ungültiges Formular" error or fields whose values can be read back safely.
#include "http/body_policy.hpp"
#include "page_setup.hpp"
#include "service/routes.hpp"
#include "testing/body.hpp"
#include "web/form.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "post"};

// The pages' field names, one that is no field, and one the input names.
struct Probe {
  std::string ipv4, start, end, empty, named;
};

// The body policy of /convert, as the route table gives it.
const mapper::http::BodyPolicy& formPolicy() {
  static const mapper::settings::Settings settings;
  static mapper::registry::Registry clients;
  static const mapper::http::Router router =
      mapper::service::routeTable(settings, mapper::fuzz::preparedPages(), clients);
  return router.find("/convert").body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  mapper::http::Request request;
  request.method = kMethods[in.ConsumeIntegralInRange<std::size_t>(0, kMethods.size() - 1)];
  mapper::http::Fields fields;
  const std::string contentType = in.ConsumeRandomLengthString(80);
  if (in.ConsumeBool()) fields.add("Content-Type", contentType);
  const std::string body = in.ConsumeRandomLengthString();
  const std::string name = in.ConsumeRandomLengthString(16);
  const std::string query = in.ConsumeRemainingBytesAsString();

  request.fields = &fields;
  request.query = query;
  mapper::testing::deliverBody(formPolicy(), request, body);

  const std::array<mapper::web::FormField<Probe>, 5> probes = {{
      {"ipv4", &Probe::ipv4},
      {"start", &Probe::start},
      {"end", &Probe::end},
      {"", &Probe::empty},
      {name, &Probe::named},
  }};
  const auto form = mapper::web::parseForm(request, probes);
  if (!form) {
    if (form.error().message != "Ungültiges Formular") std::abort();
    return 0;
  }
  // Decoding never lengthens text, so no value can outgrow its source.
  const std::size_t source = request.body.size() + query.size();
  for (const auto& probe : probes)
    if ((*form.*probe.value).size() > source) std::abort();
  return 0;
}
