#pragma once
// Which rows of a snapshot the downloads leave out, and why: found once per generation by one
// walk, so the page's marks, the script, the CSV and the page's "Alle kopieren" keep the same
// rows. A row is left out when it repeats an earlier row exactly (a client that registered
// twice), when it has no IPv6 address, or when another row reserves its address: a DHCP server
// keeps one reservation per address, so every further command for it would fail.

#include "dhcp6/rows.hpp"
#include "dhcp6/snapshot.hpp"
#include "settings/settings.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace mapper::dhcp6 {

// Why the downloads hold no command for a row, in the order the reasons are decided: a repeat
// first (its first row has given the command or the comment already), then a row without an
// address (it claims none), then one whose address another row keeps.
enum class Omitted : std::uint8_t { no, repeat, noAddress, conflict };

// A row by its client's place in page order and its IAID's place in the client.
struct RowPlace {
  std::uint32_t client = 0;
  std::uint32_t iaid = 0;
  bool operator==(const RowPlace&) const = default;
};

// What the walk found, one bit a row for each of the two reasons that depend on other rows, and
// for each row left out over its address the row that keeps it, in page order.
struct RowMarks {
  std::size_t commands = 0;
  std::size_t conflicts = 0;
  std::vector<bool> repeats;
  std::vector<bool> lostAddress;
  std::vector<RowPlace> holders;
};

// How recently a client registered, larger for the more recent.
using Recency = std::function<std::uint64_t(const SortedClient&)>;

// Finds a snapshot's marks in two walks over its rows. The first finds the repeats and, of the
// rows that reserve one address, the one that keeps it: the row of the most recent
// registration, within one registration its first IAID; a row that repeats another lends its
// registration's recency to the row it repeats, since both give the one command. The second
// walk marks the others. Equal rows have equal hostnames and so equal sort keys, which puts
// them in one run of equal keys (hostnames differing only in letter case may interleave within
// it), so the first walk remembers only the rows of the current run for the repeats, each as a
// reference into the snapshot, never their text; the holders take one entry per address.
class MarksFinder {
 public:
  MarksFinder(const settings::Settings& settings, std::span<const SortedClient* const> clients,
              Recency recency);
  MarksFinder(const MarksFinder&) = delete;
  MarksFinder& operator=(const MarksFinder&) = delete;

  // The next row of the first walk, then of the second, nullptr after the last of the second;
  // its NameArgument and DuidArgument are empty, as the marks do not depend on them.
  const payloadHelper* next();
  // Whether next() returned a row of the second walk, which is marked then.
  bool marking() const { return second_; }
  // In the second walk: why the downloads leave the row out, and for a conflict the row that
  // keeps its address.
  Omitted omitted() const { return omitted_; }
  RowPlace holder() const { return marks_.holders.back(); }
  // The marks, once next() has returned nullptr.
  RowMarks take() { return std::move(marks_); }

  // What finding the marks holds per row at most: the holders' entry (with the table's spare
  // slots and its copy while it grows), and a row's marks and holder.
  static std::size_t bytesPerRow();

 private:
  // A row of the current run: its client's place in the run and its IAID's place in the client.
  struct RunRef {
    std::uint32_t client;
    std::uint32_t iaid;
  };
  // What makes a row's command: the hostname, the first DUID, the IAID and the address.
  struct SameCommand {
    const MarksFinder* finder;
    std::size_t operator()(RunRef ref) const;
    bool operator()(RunRef a, RunRef b) const;
  };
  // The row that keeps an address, and what it was chosen by.
  struct Holder {
    std::uint64_t recency;
    std::uint32_t iaid;  // the claiming row's IAID place, which decides within a registration
    RowPlace row;
  };

  const registry::payload& runClient(std::uint32_t place) const;
  std::optional<std::uint32_t> runAddress(RunRef ref) const;
  // The row next() returns in the first walk: whether it repeats one of the run, and the first
  // row of its command.
  std::pair<bool, RowPlace> repeatsInRun();
  void claim(std::uint32_t address, RowPlace keeper);
  void mark(const payloadHelper& row);

  const settings::Settings& settings_;
  std::span<const SortedClient* const> clients_;
  Recency recency_;
  std::optional<Dhcp6Rows> rows_;  // made again for the second walk
  bool second_ = false;
  std::size_t row_ = 0;  // the rows of the current walk returned so far
  std::uint64_t clientRecency_ = 0;
  std::size_t runStart_ = 0;  // the first client of the current run
  std::string_view runKey_;
  // Each client's hostname and DUID hash and its hostname's address, by place in the run.
  std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> runClients_;
  boost::unordered_flat_set<RunRef, SameCommand, SameCommand> seen_;
  boost::unordered_flat_map<std::uint32_t, Holder> holders_;
  RowMarks marks_;
  Omitted omitted_ = Omitted::no;
};

// A row of a snapshot by its client's place in page order, its IAID's place in the client, its
// place among all rows, and how many rows before it lost their address.
struct RowRef {
  std::uint32_t client = 0;
  std::uint32_t iaid = 0;
  std::uint32_t row = 0;
  std::uint32_t conflictsBefore = 0;
};

// The rows as the downloads take them, marked from what a MarksFinder found for the same rows.
class Dhcp6FileRows {
 public:
  Dhcp6FileRows(const settings::Settings& settings, std::span<const SortedClient* const> clients,
                const RowMarks& marks);
  Dhcp6FileRows(const Dhcp6FileRows&) = delete;
  Dhcp6FileRows& operator=(const Dhcp6FileRows&) = delete;

  // The next row in page order, or nullptr after the last.
  const payloadHelper* next();
  // Makes `row` the one next() returns.
  void seek(const RowRef& row);
  // Why the downloads leave the row next() returned last out, and for a conflict the row that
  // keeps its address.
  Omitted omitted() const { return omitted_; }
  RowPlace holder() const { return marks_.holders[conflicts_ - 1]; }

 private:
  Dhcp6Rows rows_;
  const RowMarks& marks_;
  std::size_t row_ = 0;
  std::size_t conflicts_ = 0;
  Omitted omitted_ = Omitted::no;
};

// The hostname, first DUID and IAID of the row at `place`, as a script's comment names a row.
struct RowName {
  std::string_view hostname;
  std::string_view duid;
  std::uint32_t iaid;
};
RowName rowName(std::span<const SortedClient* const> clients, RowPlace place);

}  // namespace mapper::dhcp6
