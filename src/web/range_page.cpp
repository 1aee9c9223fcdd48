#include "convert/range.hpp"
#include "html/escape.hpp"
#include "http/plain_error.hpp"
#include "web/form.hpp"
#include "web/page_files.hpp"
#include "web/pages.hpp"

#include <array>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::web {

namespace {

// Start and End point into the request's form: echoed values can be as long as the form allows,
// and are not copied for the page.
struct rangeData {
  std::string_view Start;
  std::string_view End;
  std::string DhcpServer;
  std::string DhcpScope;
  std::string DhcpDomain;
  std::string DhcpNamePrefix;
  std::string Error;
  bool HaveResult = false;
  std::optional<AddrRange> Rows;
};

// A host name is the name prefix followed by the row's last two octets; the template joins
// them, so the prefix, the same on every row, is escaped once per request. The row fields hold
// only digits, hex digits, "." and ":", after the IPv6 prefix that handleRange escapes once per
// request, so the row writer copies them.
const Schema kRangeSchema{
    .texts = {"Start", "End", "DhcpServer", "DhcpScope", "DhcpDomain", "DhcpNamePrefix", "Error"},
    .flags = {"HaveResult"},
    .list = "Rows",
    .rowTexts = {"IPv4", "IPv6", "NameOctets"},
    .safeRowTexts = {"IPv4", "IPv6", "NameOctets"},
};

// The host-name part of an octet for every value: its decimal text, at least two characters,
// with one "0" in front of a single digit.
constexpr std::array<OctetText, 256> kNameOctets = octetTexts(true);

// The host-name part of a.b.c.d: that of c, then that of d.
std::string_view nameOctets(const IPv4Bytes& address, std::array<char, 6>& out) {
  const OctetText& third = kNameOctets[address[2]];
  const OctetText& fourth = kNameOctets[address[3]];
  // Whole three-byte moves: the second overwrites what the first wrote past its size.
  std::memcpy(out.data(), third.digits.data(), third.digits.size());
  std::memcpy(out.data() + third.size, fourth.digits.data(), fourth.digits.size());
  return {out.data(), third.size + fourth.size};
}

class RangeRows final : public RowSource {
 public:
  explicit RangeRows(AddrRange& range) : range_(range) {}

  bool next(std::span<std::string_view> fields) override {
    addrPair row;
    if (!range_.next(row)) return false;
    fields[0] = row.IPv4;
    fields[1] = row.IPv6;
    fields[2] = nameOctets(row.address, octets_);
    return true;
  }

 private:
  AddrRange& range_;
  std::array<char, 6> octets_{};  // "255255"
};

boost::asio::awaitable<void> renderRange(http::Response& response, const Template& page,
                                         rangeData& data) {
  const std::array<std::string_view, 7> texts{data.Start,     data.End,        data.DhcpServer,
                                              data.DhcpScope, data.DhcpDomain, data.DhcpNamePrefix,
                                              data.Error};
  const std::array<bool, 1> flags{data.HaveResult};
  std::optional<RangeRows> rows;
  if (data.Rows) rows.emplace(*data.Rows);
  const PageValues values{texts, flags, rows ? &*rows : nullptr};
  co_await renderPage(response, page, values);
}

}  // namespace

std::expected<Template, Error> prepareRangePage() {
  return Template::prepare("range.html", kRangeSchema, pageFiles());
}

boost::asio::awaitable<void> handleRange(const Settings& settings, const Template& page,
                                         const http::Request& request, http::Response& response) {
  if (request.method != "GET" && request.method != "POST") {
    http::plainError(response, 405, "Method not allowed");
    co_return;
  }
  rangeData data;
  // GET shows the empty form; a posted one lives as long as the page that points into it.
  const std::expected<form, Error> posted = request.method == "POST" ? parseForm(request) : form();
  if (!posted) {
    data.Error = posted.error().message;
  } else if (request.method == "POST") {
    data.Start = posted->value("start");
    data.End = posted->value("end");
    data.DhcpServer = settings.dhcpServer;
    data.DhcpScope = settings.dhcpScope;
    data.DhcpDomain = settings.dhcpDomain;
    data.DhcpNamePrefix = settings.dhcpNamePrefix;
    std::string prefix;  // every row's IPv6 text starts with it, ready to copy
    html::appendEscaped(prefix, settings.ulaPrefix);
    auto range = convertRange(prefix, data.Start, data.End, settings.rangeLimit);
    if (!range) {
      data.Error = range.error().message;
    } else {
      data.HaveResult = true;
      data.Rows.emplace(*range);
    }
  }
  co_await renderRange(response, page, data);
}

}  // namespace mapper::web
