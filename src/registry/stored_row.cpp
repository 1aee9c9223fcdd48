#include "registry/stored_row.hpp"

#include "convert/ipv4.hpp"
#include "convert/range.hpp"
#include "text/code_points.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

namespace mapper::registry {

namespace {

// A stored list: a JSON array, or nothing when the text is not one.
std::optional<boost::json::array> parseJsonArray(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !value.is_array()) return std::nullopt;
  return std::move(value.get_array());
}

// The items of a stored list of texts, appended to `into`; false when the text is not one.
bool jsonTexts(std::string_view text, std::vector<std::string>& into) {
  const auto array = parseJsonArray(text);
  if (!array) return false;
  for (const auto& item : *array) {
    if (!item.is_string()) return false;
    into.emplace_back(item.get_string());
  }
  return true;
}

// The items of a stored list of IAIDs, appended to `into`; false when the text is not one.
bool jsonIaids(std::string_view text, std::vector<std::uint32_t>& into) {
  const auto array = parseJsonArray(text);
  if (!array) return false;
  for (const auto& item : *array) {
    boost::system::error_code ec;
    const auto number = item.to_number<std::int64_t>(ec);
    if (ec || !item.is_number() || item.is_double() || number < 0 ||
        number > std::numeric_limits<std::uint32_t>::max())
      return false;
    into.push_back(static_cast<std::uint32_t>(number));
  }
  return true;
}

// The addresses of a stored list of dotted texts, appended to `into`; false when the text is not
// one or an address is one the converter refuses.
bool jsonAddresses(std::string_view text, std::vector<std::uint32_t>& into) {
  std::vector<std::string> texts;
  if (!jsonTexts(text, texts)) return false;
  for (const auto& dotted : texts) {
    const auto address = convert::parseIPv4(dotted);
    if (!address) return false;
    into.push_back(convert::ipToUint32(*address));
  }
  return true;
}

// The dotted texts of the addresses, the way a row stores them.
std::vector<std::string> dottedTexts(const std::vector<std::uint32_t>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const std::uint32_t address : addresses)
    convert::appendDotted(texts.emplace_back(), convert::uint32ToIP(address));
  return texts;
}

// The values as the text of a JSON array, the way a row stores a list.
std::string jsonArrayText(const auto& values) {
  boost::json::array array;
  array.reserve(values.size());
  for (const auto& value : values) array.emplace_back(value);
  return boost::json::serialize(array);
}

Seen seenAtSecond(std::int64_t seconds) {
  return static_cast<Seen>(std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<Seen>::max()));
}

}  // namespace

Seen seenAt(std::chrono::system_clock::time_point when) {
  return seenAtSecond(std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
}

std::expected<payload, Error> decodeRow(const RowTexts& row) {
  const auto refuse = [](const char* reason) { return std::unexpected(Error{reason}); };
  payload client;
  if (!row.hostname) return refuse("hostname ist kein Text");
  if (!text::wellFormedUtf8(*row.hostname)) return refuse("hostname ist kein gültiges UTF-8");
  client.Hostname = *row.hostname;
  if (!row.duids || !jsonTexts(*row.duids, client.DUIDs))
    return refuse("duids ist kein JSON-Array von Texten");
  if (!row.iaids || !jsonIaids(*row.iaids, client.IAIDs))
    return refuse("iaids ist kein JSON-Array ganzer Zahlen von 0 bis 4294967295");
  if (!row.ipv4s || !jsonAddresses(*row.ipv4s, client.IPv4s))
    return refuse("ipv4s ist kein JSON-Array von IPv4-Adressen");
  if (!client.IPv4s.empty() && client.IPv4s.size() != client.IAIDs.size())
    return refuse("ipv4s hat nicht eine Adresse je IAID");
  return client;
}

EncodedLists encodeLists(const payload& client) {
  return {jsonArrayText(client.DUIDs), jsonArrayText(client.IAIDs),
          jsonArrayText(dottedTexts(client.IPv4s))};
}

std::string utcText(std::chrono::system_clock::time_point when) {
  const auto millis =
      std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(((millis % 1000) + 1000) % 1000));
  return text;
}

Seen seenOf(std::string_view text) {
  std::tm utc{};
  const std::string copy(text.substr(0, 19));
  const char* end = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  if (end == nullptr || *end != '\0') return 0;
  // Counted in seconds: a year an administrator wrote past 2262 does not fit the clock's
  // nanoseconds.
  return seenAtSecond(::timegm(&utc));
}

}  // namespace mapper::registry
