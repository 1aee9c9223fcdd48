#pragma once
// The DHCPv6 page's rows as the downloadable files take them: each marked when it repeats an
// earlier row exactly, since a client that registered twice gives the same reservation twice
// and the second would fail.

#include "dhcp6/rows.hpp"
#include "dhcp6/snapshot.hpp"
#include "settings/settings.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mapper::dhcp6 {

// Why the script holds no command for a row: it repeats an earlier row exactly, or it has no
// IPv6 address to reserve. The page marks such rows with the same reason, so its copy of all
// commands is the script's.
enum class Omitted : std::uint8_t { no, repeat, noAddress };

// Equal rows have equal hostnames and so equal sort keys, which puts them in one run of equal
// keys, although hostnames that differ only in letter case may interleave within it. A walk
// that finds the repeats itself therefore remembers only the rows of the current run, each
// as a reference into the snapshot (about 9 bytes in a flat set), never their text; the marks
// it found, one bit a row, let every later walk of the same snapshot remember nothing.
class Dhcp6FileRows {
 public:
  // With `known` marks from an earlier walk of the same rows, the walk takes them from there.
  Dhcp6FileRows(const settings::Settings& settings, std::span<const SortedClient* const> clients,
                const std::vector<bool>* known = nullptr);
  Dhcp6FileRows(const Dhcp6FileRows&) = delete;
  Dhcp6FileRows& operator=(const Dhcp6FileRows&) = delete;

  // The next row in page order, or nullptr after the last.
  const payloadHelper* next();
  // Whether the script leaves the row next() returned last out, and why.
  Omitted omitted() const;
  // The marks of the rows walked so far, when the walk found them itself.
  std::vector<bool> takeMarks() { return std::move(marks_); }

 private:
  // A row of the current run: its client's place in the run and its IAID's place in the client.
  struct RowRef {
    std::uint32_t client;
    std::uint32_t iaid;
  };
  // What makes a row's command: the hostname, the first DUID and the IAID.
  struct SameCommand {
    const Dhcp6FileRows* rows;
    std::size_t operator()(RowRef ref) const;
    bool operator()(RowRef a, RowRef b) const;
  };
  const registry::payload& runClient(std::uint32_t place) const;
  // Marks the row next() is returning, from what this walk has seen of the run.
  bool repeatsInRun();

  std::span<const SortedClient* const> clients_;
  Dhcp6Rows rows_;
  const std::vector<bool>* known_;
  std::size_t row_ = 0;       // the rows returned so far
  std::size_t runStart_ = 0;  // the first client of the current run
  std::string_view runKey_;
  std::vector<std::size_t> runHashes_;  // each client's hostname and DUID, by place in the run
  boost::unordered_flat_set<RowRef, SameCommand, SameCommand> seen_;
  std::vector<bool> marks_;
  const payloadHelper* current_ = nullptr;
  bool repeated_ = false;
};

}  // namespace mapper::dhcp6
