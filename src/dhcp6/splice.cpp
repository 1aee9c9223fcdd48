#include "dhcp6/splice.hpp"

#include <cstddef>

namespace mapper::dhcp6 {

namespace {

// The client and IAID that keep the address of a row, named so that places in two orders
// compare.
struct Keeper {
  const registry::payload* client;
  std::uint32_t iaid;
  bool operator==(const Keeper&) const = default;
};

Keeper keeper(const Dhcp6Snapshot& snapshot, RowPlace place) {
  return {snapshot.sorted[place.client]->client, place.iaid};
}

void add(std::vector<RowPlan::Segment>& segments, bool copied, std::uint32_t row) {
  if (!segments.empty() && segments.back().copied == copied && segments.back().to == row) {
    ++segments.back().to;
    return;
  }
  segments.push_back({copied, row, row + 1});
}

}  // namespace

std::optional<RowPlan> planRows(const Dhcp6Snapshot& last, const RowMarks& lastMarks,
                                const Dhcp6Snapshot& next, const RowMarks& nextMarks) {
  if (last.store != next.store) return std::nullopt;
  RowPlan plan;
  std::size_t lastClient = 0;
  std::uint32_t lastRow = 0;
  std::uint32_t lastConflicts = 0;
  std::uint32_t row = 0;
  std::uint32_t conflicts = 0;
  for (std::size_t client = 0; client < next.sorted.size(); ++client) {
    // The new order holds every client of the last in the same order.
    const bool known =
        lastClient < last.sorted.size() && last.sorted[lastClient] == next.sorted[client];
    if (known) ++lastClient;
    const std::size_t iaids = next.sorted[client]->client->IAIDs.size();
    for (std::uint32_t iaid = 0; iaid < iaids; ++iaid, ++row) {
      const bool lost = nextMarks.lostAddress[row];
      bool same = false;
      if (known) {
        const bool lastLost = lastMarks.lostAddress[lastRow];
        same = lastMarks.repeats[lastRow] == nextMarks.repeats[row] && lastLost == lost &&
               (!lost || keeper(last, lastMarks.holders[lastConflicts]) ==
                             keeper(next, nextMarks.holders[conflicts]));
        if (lastLost) ++lastConflicts;
      }
      if (same) {
        add(plan.segments, true, lastRow);
      } else {
        add(plan.segments, false, static_cast<std::uint32_t>(plan.written.size()));
        plan.written.push_back({static_cast<std::uint32_t>(client), iaid, row, conflicts});
      }
      if (known) ++lastRow;
      if (lost) ++conflicts;
    }
  }
  return plan;
}

KeptText splice(const KeptText& last, const KeptText& written, const RowPlan& plan) {
  const auto source = [&](const RowPlan::Segment& segment) -> const KeptText& {
    return segment.copied ? last : written;
  };
  const std::size_t rowsStart = written.rows.front();
  const std::size_t rowsEnd = written.rows.back();
  std::size_t size = rowsStart + (written.text.size() - rowsEnd);
  std::size_t rows = 0;
  for (const RowPlan::Segment& segment : plan.segments) {
    const KeptText& from = source(segment);
    size += from.rows[segment.to] - from.rows[segment.from];
    rows += segment.to - segment.from;
  }
  KeptText next;
  next.text.reserve(size);
  next.rows.reserve(rows + 1);
  next.text.append(written.text, 0, rowsStart);
  for (const RowPlan::Segment& segment : plan.segments) {
    const KeptText& from = source(segment);
    const std::size_t start = from.rows[segment.from];
    for (std::uint32_t row = segment.from; row < segment.to; ++row)
      next.rows.push_back(static_cast<std::uint32_t>(next.text.size() + (from.rows[row] - start)));
    next.text.append(from.text, start, from.rows[segment.to] - start);
  }
  next.rows.push_back(static_cast<std::uint32_t>(next.text.size()));
  next.text.append(written.text, rowsEnd);
  return next;
}

}  // namespace mapper::dhcp6
