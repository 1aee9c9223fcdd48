#pragma once
// The next state's bodies made from the last state's: rows that read as they did are copied
// as they lie, runs of them at a time, and only the rows of new clients and rows whose marks
// changed (a new client or a refresh can move which row keeps an address) are written again,
// with the frame around them, whose counts may have changed too.

#include "dhcp6/row_marks.hpp"
#include "dhcp6/rows.hpp"
#include "dhcp6/snapshot.hpp"
#include "settings/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mapper::dhcp6 {

// A kept body with where each row's text starts in it, in page order, and then where the last
// one ends. The budget keeps a body far below 4 GiB.
struct KeptText {
  std::string text;
  std::vector<std::uint32_t> rows;
};

// The rows of the next state in page order: runs of the last state's rows that read the same,
// and runs of the rows to write, which `written` lists.
struct RowPlan {
  struct Segment {
    bool copied;  // rows [from, to) of the last state, else of `written`
    std::uint32_t from;
    std::uint32_t to;
  };
  std::vector<Segment> segments;
  std::vector<RowRef> written;
};

// The rows a body is written from: all rows of a snapshot, or only those of `only`; with
// `body`, where each starts in it is noted in `starts`, and where the last ends.
class BodyRows {
 public:
  BodyRows(const settings::Settings& settings, std::span<const SortedClient* const> clients,
           const RowMarks& marks, const std::vector<RowRef>* only = nullptr,
           const std::string* body = nullptr, std::vector<std::uint32_t>* starts = nullptr)
      : rows_(settings, clients, marks), only_(only), body_(body), starts_(starts) {}

  const payloadHelper* next() {
    if (body_ != nullptr) starts_->push_back(static_cast<std::uint32_t>(body_->size()));
    if (only_ != nullptr) {
      if (taken_ == only_->size()) return nullptr;
      rows_.seek((*only_)[taken_++]);
    }
    return rows_.next();
  }
  Omitted omitted() const { return rows_.omitted(); }
  RowPlace holder() const { return rows_.holder(); }

 private:
  Dhcp6FileRows rows_;
  const std::vector<RowRef>* only_;
  std::size_t taken_ = 0;
  const std::string* body_;
  std::vector<std::uint32_t>* starts_;
};

// The plan from `last` to `next`, none when next does not continue last's store. A row reads
// the same when its client was in last and its marks are the same, for a conflict with the same
// row keeping its address.
std::optional<RowPlan> planRows(const Dhcp6Snapshot& last, const RowMarks& lastMarks,
                                const Dhcp6Snapshot& next, const RowMarks& nextMarks);

// The next body: the frame of `written` (a body of the plan's written rows only) around the
// plan's rows, taken from `last` and `written`.
KeptText splice(const KeptText& last, const KeptText& written, const RowPlan& plan);

}  // namespace mapper::dhcp6
