// The DHCPv6 files: registrations (bodies separated by a newline) go into a registry, and its
// script and CSV must keep their form whatever the clients sent. The script is a count line
// that counts its commands, then commands none of which repeats another or its address, and
// comments that stay on their line, with no control or bidi character and no "#>"; the CSV is its
// header and records of seven RFC 4180 fields, none of which a spreadsheet would take for a
// formula.
#include "http/router.hpp"
#include "page_setup.hpp"
#include "registry/decode.hpp"
#include "registry/registry.hpp"
#include "service/routes.hpp"
#include "settings/settings.hpp"
#include "testing/reply.hpp"
#include "testing/route_call.hpp"
#include "text/code_points.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mapper::fuzz::require;

const mapper::settings::Settings& settings() {
  static const mapper::settings::Settings s = mapper::fuzz::settingsOf({
      {"DHCP_SERVER", "srv1"},
      {"DHCP_DOMAIN", "lan"},
  });
  return s;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The body of a GET of `path`; inputs this small never stream, so it comes with Content-Length.
std::string fetch(const mapper::http::Router& router, std::string_view path) {
  const auto sent = mapper::testing::callRoute(router, {.path = path});
  const auto reply = mapper::testing::parseReply(sent.bytes);
  require(reply && reply->header("Content-Length"));
  const std::string_view body = reply->body;
  require(body.starts_with(kBom));
  return std::string(body.substr(kBom.size()));
}

// The lines of a file, each of which must end in CRLF.
std::vector<std::string_view> crlfLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find("\r\n");
    require(end != std::string_view::npos);
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  return lines;
}

void checkScript(std::string_view script) {
  const auto lines = crlfLines(script);
  require(!lines.empty());
  std::set<std::string_view> commands;
  std::set<std::string_view> addresses;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    require(line.find_first_of("\r\n") == std::string_view::npos);
    if (line.starts_with("# ")) {
      require(line.find("#>") == std::string_view::npos);
      for (std::size_t at = 0; at < line.size();) {
        const mapper::text::CodePoint c = mapper::text::codePointAt(line, at);
        require(!c.mustEscape);
        at += c.length;
      }
    } else {
      require(line.starts_with("Add-DhcpServerv6Reservation -ComputerName srv1 "));
      require(commands.insert(line).second);
      // A DHCP server keeps one reservation per address, so no address may come twice.
      const std::size_t from = line.find(" -IPAddress ") + 12;
      require(addresses.insert(line.substr(from, line.find(' ', from) - from)).second);
    }
  }
  const std::string count = "# " + std::to_string(commands.size()) + " Reservierungsbefehl";
  require(lines[0].starts_with(count));
}

// Splits RFC 4180 records; every field must be well quoted and none may start a formula.
void checkCsv(std::string_view csv) {
  constexpr std::string_view kHeader =
      "ComputerName,Prefix,IPAddress,ClientDuid,Iaid,Name,Description\r\n";
  require(csv.starts_with(kHeader));
  csv.remove_prefix(kHeader.size());
  while (!csv.empty()) {
    std::vector<std::string> fields(1);
    for (bool ended = false; !ended;) {
      std::string& field = fields.back();
      if (csv.starts_with('"')) {
        std::size_t at = 1;
        for (;; ++at) {
          require(at < csv.size());
          if (csv[at] != '"') {
            field.push_back(csv[at]);
          } else if (at + 1 < csv.size() && csv[at + 1] == '"') {
            field.push_back('"');
            ++at;
          } else {
            break;
          }
        }
        csv.remove_prefix(at + 1);
      } else {
        const auto end = csv.find_first_of(",\r\n\"");
        require(end != std::string_view::npos && csv[end] != '"' && csv[end] != '\n');
        field.assign(csv.substr(0, end));
        csv.remove_prefix(end);
      }
      require(field.empty() ||
              std::string_view("=+-@\t\r").find(field[0]) == std::string_view::npos);
      if (csv.starts_with(',')) {
        fields.emplace_back();
        csv.remove_prefix(1);
      } else {
        require(csv.starts_with("\r\n"));
        csv.remove_prefix(2);
        ended = true;
      }
    }
    require(fields.size() == 7);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  mapper::registry::Registry registry;
  const mapper::http::Router router =
      mapper::service::routeTable(settings(), mapper::fuzz::preparedPages(), registry);
  while (!input.empty()) {
    const auto end = input.find('\n');
    if (auto client = mapper::registry::decodePayload(input.substr(0, end)))
      registry.add(std::move(*client));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  checkScript(fetch(router, "/dhcp6.ps1"));
  checkCsv(fetch(router, "/dhcp6.csv"));
  return 0;
}
