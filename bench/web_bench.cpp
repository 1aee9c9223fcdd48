// Per-request work of the pages: reading a form and escaping inserted values.

#include "html/escape.hpp"
#include "http/request.hpp"
#include "web/form.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

namespace {

struct RangeForm {
  std::string start, end;
};
constexpr std::array<mapper::web::FormField<RangeForm>, 2> kRangeForm = {{
    {"start", &RangeForm::start},
    {"end", &RangeForm::end},
}};

// What a browser posts from the range page: two fields, one of them percent-escaped.
void BM_parseForm(benchmark::State& state) {
  mapper::http::Request request;
  request.method = "POST";
  request.target = "/range";
  request.path = "/range";
  request.bodyStatus = mapper::http::BodyStatus::read;
  request.body = "start=10.0.0.0&end=10.0.3.255&note=Raum+2%2F3";
  for (auto _ : state) {
    // Checking the form and decoding the two fields the page reads.
    auto form = mapper::web::parseForm(request, kRangeForm);
    benchmark::DoNotOptimize(form->start);
    benchmark::DoNotOptimize(form->end);
  }
}
BENCHMARK(BM_parseForm);

void BM_escape(benchmark::State& state, std::string_view text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    mapper::html::appendEscaped(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// A typical command cell: nothing to escape, so the figure is the scan and the copy.
BENCHMARK_CAPTURE(BM_escape, plain,
                  "Dhcp Server 10.0.0.1 Scope 10.0.0.0 Add reservedip 10.0.3.255 010000003255 "
                  "pc003255.example.lan");
// Markup and quotes every few bytes: the worst a client can send.
BENCHMARK_CAPTURE(
    BM_escape, markup,
    "<script>alert(\"x\" + 'y' & 1)</script><b title=\"a+b\">&amp;</b><i>'1'+'2'</i>");

}  // namespace
