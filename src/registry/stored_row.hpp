#pragma once
// A client as a row of the registrations file holds it: the texts of the columns that hold its
// values, what they decode to, how a client is written into them, and the times in last_seen.
// No database here: the texts are whatever the file gave.

#include "error/error.hpp"
#include "registry/registry.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::registry {

// When a row was last seen, in whole seconds since 1970, 0 for a time before or a text that
// names none: fine enough to tell whether a refresh has anything to write, and small enough to
// keep for every client.
using Seen = std::uint32_t;
Seen seenAt(std::chrono::system_clock::time_point when);

// The columns of a row that hold a client; none for a column that holds no text.
struct RowTexts {
  std::optional<std::string_view> hostname, duids, iaids, ipv4s;
};

// The client the row holds, or why it holds none.
std::expected<payload, Error> decodeRow(const RowTexts& row);

// The lists of a client as its row stores them: JSON arrays, the addresses as dotted texts. The
// hostname is stored as it is.
struct EncodedLists {
  std::string duids, iaids, ipv4s;
};
EncodedLists encodeLists(const payload& client);

// The time as SQLite's strftime('%Y-%m-%dT%H:%M:%fZ') writes it, so texts compare as times.
std::string utcText(std::chrono::system_clock::time_point when);
// The seconds of a text in strftime's form; 0 for one that names no time after 1970.
Seen seenOf(std::string_view text);

}  // namespace mapper::registry
