// The decoding of a row as the load reads it. The input is the row's column texts, one a line:
// hostname, duids, iaids, ipv4s, last_seen, source; a column past the last line holds no text.
// A client decoded must be one the service could have stored, written back into its lists it
// must decode to itself and be written the same again; a time read from last_seen must survive
// its trip through the text the store writes; a source read must name the same client again.
#include "registry/source.hpp"
#include "registry/stored_row.hpp"
#include "text/code_points.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

namespace registry = mapper::registry;

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kColumns = 6;

std::array<std::optional<std::string_view>, kColumns> columns(std::string_view input) {
  std::array<std::optional<std::string_view>, kColumns> texts;
  for (std::size_t i = 0; i < kColumns; ++i) {
    const std::size_t end = input.find('\n');
    texts[i] = input.substr(0, end);
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return texts;
}

void checkClient(const registry::RowTexts& row) {
  const auto client = registry::decodeRow(row);
  if (!client) return require(!client.error().message.empty());
  require(mapper::text::wellFormedUtf8(client->Hostname));
  require(client->IPv4s.empty() || client->IPv4s.size() == client->IAIDs.size());
  const registry::EncodedLists lists = registry::encodeLists(*client);
  const auto again = registry::decodeRow({client->Hostname, lists.duids, lists.iaids, lists.ipv4s});
  require(again && *again == *client);
  const registry::EncodedLists rewritten = registry::encodeLists(*again);
  require(rewritten.duids == lists.duids && rewritten.iaids == lists.iaids &&
          rewritten.ipv4s == lists.ipv4s);
}

void checkSeen(std::string_view lastSeen) {
  const registry::Seen seen = registry::seenOf(lastSeen);
  if (seen == 0) return;
  const std::string text = registry::utcText(std::chrono::system_clock::from_time_t(seen));
  require(text.size() == 24 && registry::seenOf(text) == seen);
}

void checkSource(std::string_view text) {
  const registry::Source source = registry::sourceOf(text);
  if (!source.client) return require(source.address.empty());
  require(registry::sourceOf(source.address).client == source.client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = columns({reinterpret_cast<const char*>(data), size});
  checkClient({texts[0], texts[1], texts[2], texts[3]});
  if (texts[4]) checkSeen(*texts[4]);
  if (texts[5]) checkSource(*texts[5]);
  return 0;
}
