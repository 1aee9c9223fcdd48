// Rendering a prepared template: per request, the page values are filled into a plan of steps;
// the walk then writes the plan into an output, pausing whenever the output is due to flush or
// to let the thread's other work run.

#include "html/escape.hpp"
#include "template/template.hpp"
#include "yield/yield.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mapper::templating {

namespace {

// What is left of a template once a request's page values are in: runs of static text, page
// values too long to copy into it, and the rows' fields and sections.
struct Plan {
  enum class Kind : std::uint8_t {
    text,     // bytes [offset, offset + length) of `text`
    value,    // the page text `index`, too long for `text`: escaped in pieces where written
    field,    // the row field `index`, escaped
    ifField,  // a row section shown when the row field `index` is not empty, up to step `end`
    list      // the rows, up to step `end`
  };
  struct Step {
    Kind kind;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t index = 0;
    std::uint32_t end = 0;
  };

  // The bytes a step other than a section writes for `row`, and whether they are escaped.
  std::pair<std::string_view, bool> bytes(const Step& step,
                                          std::span<const std::string_view> row) const {
    switch (step.kind) {
      case Kind::text:
        return {std::string_view(text).substr(step.offset, step.length), false};
      case Kind::value:
        return {texts[step.index], true};
      default:  // a field: sections write nothing of their own
        return {row[step.index], true};
    }
  }

  std::span<const std::string_view> texts;  // the page's
  std::string text;
  std::vector<Step> steps;
};

// The list's row laid out, when its steps [from, to) are only text and fields.
struct OwnedLayout {
  std::string text;
  std::vector<RowWriter::Layout::Slot> slots;
};

std::optional<OwnedLayout> layOutRow(const Plan& plan, std::size_t from, std::size_t to) {
  OwnedLayout layout;
  for (std::size_t i = from; i < to; ++i) {
    const Plan::Step& step = plan.steps[i];
    if (step.kind == Plan::Kind::text) {
      layout.text.append(plan.bytes(step, {}).first);
    } else if (step.kind == Plan::Kind::field) {
      layout.slots.push_back({static_cast<std::uint32_t>(layout.text.size()), step.index});
    } else {
      return std::nullopt;
    }
  }
  return layout;
}

// The row of the list whose steps are [from, to) of the plan, written for the values in `row`.
class PlannedRow final : public RowWriter {
 public:
  PlannedRow(const Plan& plan, std::size_t from, std::size_t to, std::vector<std::string_view>& row)
      : plan_(plan), from_(from), to_(to), row_(row) {}

  // Laid out once, when a list first asks.
  const Layout* layout() override {
    if (!laidOut_) {
      laidOut_ = true;
      owned_ = layOutRow(plan_, from_, to_);
      if (owned_) layout_ = {owned_->text, owned_->slots};
    }
    return owned_ ? &layout_ : nullptr;
  }

  std::span<std::string_view> fields() override { return row_; }

  bool append(std::string& out) override {
    const std::size_t room = this->room();
    if (room > Template::kRowBytes) {
      held_ = true;
      return false;
    }
    write(out, room);
    return true;
  }

  // Whether the list left a row too long for append, and forgets it: the walk writes it next.
  bool takeHeld() { return std::exchange(held_, false); }

 private:
  // The most bytes the row can write for its values.
  std::size_t room() const {
    std::size_t room = 0;
    for (std::size_t i = from_; i < to_; ++i) {
      const Plan::Step& step = plan_.steps[i];
      if (step.kind == Plan::Kind::text) room += step.length;
      if (step.kind == Plan::Kind::field) room += html::kEscapedMax * row_[step.index].size();
      if (step.kind == Plan::Kind::value)
        room += html::kEscapedMax * plan_.texts[step.index].size();
    }
    return room;
  }

  // Writes the row into `room` bytes reserved at once.
  void write(std::string& out, std::size_t room) const {
    // The start comes from the old size: g++ 12 passes the grown capacity, not the size asked
    // for.
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + room, [&](char* data, std::size_t) {
      char* end = data + old;
      for (std::size_t i = from_; i < to_;) {
        const Plan::Step& step = plan_.steps[i++];
        if (step.kind == Plan::Kind::text) {
          std::memcpy(end, plan_.text.data() + step.offset, step.length);
          end += step.length;
        } else if (step.kind == Plan::Kind::field) {
          end = html::escapeInto(end, row_[step.index]);
        } else if (row_[step.index].empty()) {
          i = step.end;  // an ifField; lists do not nest
        }
      }
      return static_cast<std::size_t>(end - data);
    });
  }

  const Plan& plan_;
  std::size_t from_;
  std::size_t to_;
  std::vector<std::string_view>& row_;
  bool laidOut_ = false;
  std::optional<OwnedLayout> owned_;
  Layout layout_;
  bool held_ = false;
};

// Where render writes: the sink's buffer, sent whenever it holds the flush size.
class SinkOutput {
 public:
  SinkOutput(PageSink& sink, std::size_t flushBytes)
      : sink_(sink), buffer_(sink.buffer()), flushBytes_(flushBytes) {}
  std::string& bytes() { return buffer_; }
  // The size of the bytes at which the output wants to pause.
  std::size_t dueAt() const { return flushBytes_; }
  // False once nothing more will be sent.
  boost::asio::awaitable<bool> pause() { return sink_.send(); }

 private:
  PageSink& sink_;
  std::string& buffer_;  // asked for once: the walk looks at it after every row
  std::size_t flushBytes_;
};

// Where renderInto writes: a string that may grow to a bound, written in turns with the other
// connections of the thread.
class StringOutput {
 public:
  StringOutput(std::string& out, std::size_t maxBytes, std::size_t turnBytes)
      : out_(out),
        // Past the bound by one byte; a bound beyond any string's size never comes.
        overAt_(maxBytes >= std::numeric_limits<std::size_t>::max() - out.size()
                    ? std::numeric_limits<std::size_t>::max()
                    : out.size() + maxBytes + 1),
        turnBytes_(turnBytes),
        yielded_(out.size()) {}
  std::string& bytes() { return out_; }
  std::size_t dueAt() const { return std::min(overAt_, yielded_ + turnBytes_); }
  boost::asio::awaitable<bool> pause() {
    if (out_.size() >= overAt_) co_return false;
    yielded_ = out_.size();
    co_await yield::toOtherWork();
    co_return true;
  }

 private:
  std::string& out_;
  std::size_t overAt_;
  std::size_t turnBytes_;
  std::size_t yielded_;  // the size when the walk last let other work run
};

void append(std::string& out, std::string_view bytes, bool escape) {
  if (escape) {
    html::appendEscaped(out, bytes);
  } else {
    out.append(bytes);
  }
}

// A long page value alone needs more room than a row may reserve, so rows holding one always go
// the way of writeLargeRow and PlannedRow::write never meets one.
static_assert(html::kEscapedMax * Template::kPieceBytes > Template::kRowBytes);

}  // namespace

bool FieldRows::write(RowWriter& row, std::string& out, std::size_t until) {
  while (next(row.fields())) {
    if (!row.append(out)) return true;
    // Looked at after each row, so every call writes at least one.
    if (out.size() >= until) return true;
  }
  return false;
}

// A request's page values filled into the template's ops: static runs merged, page sections
// decided. Page values are escaped here, once per request, however many rows repeat them; a long
// one is escaped where it is written, piece by piece, instead of being copied whole.
class Template::Planner {
 public:
  Planner(std::span<const Op> ops, const PageValues& values) : ops_(ops), values_(values) {
    plan_.texts = values.texts;
  }

  Plan plan() && {
    for (std::size_t i = 0;;) {
      closeSectionsEndingAt(i);
      if (i == ops_.size()) return std::move(plan_);
      i = take(i);
    }
  }

 private:
  struct Open {
    std::size_t op;    // the op that ends the section
    std::size_t step;  // the step whose `end` it sets
  };

  // Plans op `i`; returns the op to plan next, past a page section that is not shown.
  std::size_t take(std::size_t i) {
    const Op& op = ops_[i];
    switch (op.kind) {
      case Kind::literal:
        addText([&](std::string& out) { out.append(op.literal); });
        break;
      case Kind::pageText:
        pageText(op.field);
        break;
      case Kind::ifPageText:
        if (values_.texts[op.field].empty()) return op.skip;
        break;
      case Kind::ifPageFlag:
        if (!values_.flags[op.field]) return op.skip;
        break;
      case Kind::rowText:
        push({.kind = Plan::Kind::field, .index = op.field});
        break;
      case Kind::ifRowText:
        openSection({.kind = Plan::Kind::ifField, .index = op.field}, op.skip);
        break;
      case Kind::list:
        openSection({.kind = Plan::Kind::list}, op.skip);
        break;
    }
    return i + 1;
  }

  void pageText(std::uint32_t field) {
    const std::string_view text = values_.texts[field];
    if (text.size() > Template::kPieceBytes) {
      push({.kind = Plan::Kind::value, .index = field});
    } else {
      addText([&](std::string& out) { html::appendEscaped(out, text); });
    }
  }

  // Appends what `write` adds to the plan's text, joining the run of text before it if any.
  void addText(auto&& write) {
    const auto offset = plan_.text.size();
    write(plan_.text);
    const auto length = static_cast<std::uint32_t>(plan_.text.size() - offset);
    if (merge_) {
      plan_.steps.back().length += length;
    } else {
      plan_.steps.push_back({.kind = Plan::Kind::text,
                             .offset = static_cast<std::uint32_t>(offset),
                             .length = length});
      merge_ = true;
    }
  }

  void push(Plan::Step step) {
    plan_.steps.push_back(step);
    merge_ = false;
  }

  // A row section or the list, whose step's `end` is set once the op `endOp` is reached.
  void openSection(Plan::Step step, std::size_t endOp) {
    open_.push_back({endOp, plan_.steps.size()});
    push(step);
  }

  void closeSectionsEndingAt(std::size_t op) {
    for (; !open_.empty() && open_.back().op == op; open_.pop_back()) {
      plan_.steps[open_.back().step].end = static_cast<std::uint32_t>(plan_.steps.size());
      merge_ = false;  // text after a section's end must not join a run inside it
    }
  }

  std::span<const Op> ops_;
  const PageValues& values_;
  Plan plan_;
  std::vector<Open> open_;  // the sections planned so far whose end is still to come
  bool merge_ = false;      // whether the last step is a text run that new text may extend
};

// One request's walk over a page: the plan of its page values, its row and where it writes.
template <class Output>
class Template::Walk {
 public:
  Walk(const Template& page, const PageValues& values, Output output)
      : plan_(Planner(page.ops_, values).plan()),
        values_(values),
        row_(page.rowTexts_),
        output_(std::move(output)) {}

  // Writes the whole page; false once the output says stop. The walk lives in this coroutine's
  // frame for as long as the page's walk runs.
  static boost::asio::awaitable<bool> run(Walk walk) { co_return co_await walk.page(); }

 private:
  bool due() { return output_.bytes().size() >= output_.dueAt(); }

  // Writes `bytes`, escaped or as they are, pausing the output whenever it is due; false once
  // it says stop. The escaper maps each byte on its own, so a piece may end anywhere, even
  // inside a UTF-8 sequence, and the pieces still make the same text as the whole.
  boost::asio::awaitable<bool> writePieces(std::string_view bytes, bool escape) {
    std::string& out = output_.bytes();
    while (!bytes.empty()) {
      const std::string_view piece = bytes.substr(0, kPieceBytes);
      bytes.remove_prefix(piece.size());
      append(out, piece, escape);
      if (due() && !co_await output_.pause()) co_return false;
    }
    co_return true;
  }

  // A row too long for PlannedRow::append, in pieces; false once the output says stop.
  boost::asio::awaitable<bool> writeLargeRow(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to;) {
      const Plan::Step& step = plan_.steps[i++];
      if (step.kind == Plan::Kind::ifField) {
        if (row_[step.index].empty()) i = step.end;
        continue;
      }
      const std::pair<std::string_view, bool> piece = plan_.bytes(step, row_);
      if (!co_await writePieces(piece.first, piece.second)) co_return false;
    }
    co_return true;
  }

  // The rows of the list at step `at`; false once the output says stop.
  boost::asio::awaitable<bool> writeList(std::size_t at) {
    if (values_.rows == nullptr) co_return true;
    const std::size_t end = plan_.steps[at].end;
    PlannedRow row(plan_, at + 1, end, row_);
    // The list keeps its own place, so asking again writes its remaining rows.
    for (;;) {
      const bool more = values_.rows->write(row, output_.bytes(), output_.dueAt());
      if (row.takeHeld()) {
        if (!co_await writeLargeRow(at + 1, end)) co_return false;
        continue;
      }
      if (!more) co_return true;
      if (!co_await output_.pause()) co_return false;
    }
  }

  boost::asio::awaitable<bool> page() {
    std::string& out = output_.bytes();
    for (std::size_t at = 0; at < plan_.steps.size();) {
      const Plan::Step& step = plan_.steps[at];
      if (step.kind == Plan::Kind::list) {
        if (!co_await writeList(at)) co_return false;
        at = step.end;
      } else {
        // Outside a list there are only text runs, long page values and lists.
        const std::pair<std::string_view, bool> piece = plan_.bytes(step, row_);
        if (piece.first.size() <= kPieceBytes) {
          append(out, piece.first, piece.second);
        } else if (!co_await writePieces(piece.first, piece.second)) {
          co_return false;
        }
        ++at;
      }
      // The last step's check is also where a page that ends past renderInto's bound fails.
      if (due() && !co_await output_.pause()) co_return false;
    }
    co_return true;
  }

  Plan plan_;
  const PageValues& values_;
  std::vector<std::string_view> row_;
  Output output_;
};

// Not coroutines themselves: the walk's own frame holds everything a page needs.
boost::asio::awaitable<bool> Template::render(PageSink& sink, const PageValues& values,
                                              std::size_t flushBytes) const {
  return Walk<SinkOutput>::run(Walk<SinkOutput>(*this, values, SinkOutput(sink, flushBytes)));
}

boost::asio::awaitable<bool> Template::renderInto(std::string& out, const PageValues& values,
                                                  std::size_t maxBytes,
                                                  std::size_t turnBytes) const {
  return Walk<StringOutput>::run(
      Walk<StringOutput>(*this, values, StringOutput(out, maxBytes, turnBytes)));
}

}  // namespace mapper::templating
