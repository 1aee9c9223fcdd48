#include "web/template.hpp"

#include "html/escape.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace mapper::web {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::uint32_t> indexOf(const std::vector<std::string_view>& names,
                                     std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it - names.begin());
}

std::optional<std::string_view> findFile(std::span<const TextFile> files, std::string_view name) {
  for (const auto& file : files)
    if (file.name == name) return file.text;
  return std::nullopt;
}

// A field reference: ".Name" for the current scope or "$.Name" for the page.
struct Ref {
  bool page;
  std::string_view name;
};

std::optional<Ref> parseRef(std::string_view text) {
  Ref ref{text.starts_with("$."), {}};
  if (ref.page) text.remove_prefix(1);
  if (!text.starts_with('.')) return std::nullopt;
  ref.name = text.substr(1);
  if (ref.name.empty() || !std::all_of(ref.name.begin(), ref.name.end(), isNameChar))
    return std::nullopt;
  return ref;
}

// Row text runs are copied in whole blocks, up to kBlock - 1 bytes past their end: the plan's
// text has that much padding behind it and each row asks for that much spare room. A few
// fixed-size moves cost less than a call to memcpy for each short run.
constexpr std::size_t kBlock = 16;

char* copyBlocks(char* out, const char* from, std::size_t size) {
  for (std::size_t done = 0; done < size; done += kBlock)
    std::memcpy(out + done, from + done, kBlock);
  return out + size;
}

// A row field, copied without a call: fields are short, and a call to memcpy costs more than
// the copy. Two overlapping moves cover every size between one width and twice it.
char* copyField(char* out, std::string_view field) {
  const char* from = field.data();
  const std::size_t size = field.size();
  if (size > 2 * kBlock) {
    std::memcpy(out, from, size);
  } else if (size >= kBlock) {
    std::memcpy(out, from, kBlock);
    std::memcpy(out + size - kBlock, from + size - kBlock, kBlock);
  } else if (size >= 8) {
    std::memcpy(out, from, 8);
    std::memcpy(out + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(out, from, 4);
    std::memcpy(out + size - 4, from + size - 4, 4);
  } else if (size > 0) {
    out[0] = from[0];
    out[size / 2] = from[size / 2];
    out[size - 1] = from[size - 1];
  }
  return out + size;
}

// Where render writes: the response body, sent whenever it reaches the flush threshold.
class BodyOutput {
 public:
  explicit BodyOutput(http::Response& response) : response_(response) {}
  std::string& bytes() { return response_.body(); }
  bool due(const std::string& out) const { return out.size() >= http::Response::kFlushThreshold; }
  // False once nothing more will be sent: the client is gone, or a HEAD's head is out.
  boost::asio::awaitable<bool> pause() {
    co_await response_.flush();
    co_return !response_.stopped();
  }

 private:
  http::Response& response_;
};

// Where renderInto writes: a string that may grow to a bound, written in turns with the other
// connections of the thread.
class StringOutput {
 public:
  StringOutput(std::string& out, std::size_t maxBytes)
      : out_(out), start_(out.size()), maxBytes_(maxBytes), yielded_(out.size()) {}
  std::string& bytes() { return out_; }
  bool over() const { return out_.size() - start_ > maxBytes_; }
  bool due(const std::string& out) const {
    return out.size() - start_ > maxBytes_ ||
           out.size() - yielded_ >= http::Response::kFlushThreshold;
  }
  boost::asio::awaitable<bool> pause() {
    if (over()) co_return false;
    yielded_ = out_.size();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    co_return true;
  }

 private:
  std::string& out_;
  std::size_t start_;
  std::size_t maxBytes_;
  std::size_t yielded_;  // the size when the walk last let other work run
};

void append(std::string& out, std::string_view bytes, bool escape) {
  if (escape) {
    html::appendEscaped(out, bytes);
  } else {
    out.append(bytes);
  }
}

// Writes `bytes`, escaped or as they are, pausing the output whenever it is due; false once it
// says stop. The escaper maps each byte on its own, so a piece may end anywhere, even inside a
// UTF-8 sequence, and the pieces still make the same text as the whole.
template <class Output>
boost::asio::awaitable<bool> writePieces(Output& output, std::string_view bytes, bool escape) {
  std::string& out = output.bytes();
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, Template::kPieceBytes);
    bytes.remove_prefix(piece.size());
    append(out, piece, escape);
    if (output.due(out) && !co_await output.pause()) co_return false;
  }
  co_return true;
}

}  // namespace

// What is left of a template once a request's page values are in: runs of static text, page
// values too long to copy into it, and the rows' fields and sections. A row then costs one size
// check and a copy per run.
struct Template::Plan {
  enum class Kind : std::uint8_t { text, value, field, safeField, ifField, list };
  struct Step {
    Kind kind;
    std::uint32_t a = 0;  // text: offset into `text`; value: the page text; list: unused;
                          // the others: the row field
    std::uint32_t b = 0;  // text: length; ifField, list: the step after the section
  };
  // The bytes a step other than a section writes for `row`, and whether they are escaped.
  std::pair<std::string_view, bool> bytes(const Step& step,
                                          std::span<const std::string_view> row) const {
    switch (step.kind) {
      case Kind::text:
        return {std::string_view(text).substr(step.a, step.b), false};
      case Kind::value:
        return {texts[step.a], true};
      case Kind::field:
        return {row[step.a], true};
      default:  // a safeField: sections write nothing of their own
        return {row[step.a], false};
    }
  }

  std::span<const std::string_view> texts;  // the page's
  std::string text;
  std::vector<Step> steps;
};

std::expected<Template, Error> Template::prepare(std::string_view name, const Schema& schema,
                                                 std::span<const TextFile> files) {
  auto found = findFile(files, name);
  if (!found) return std::unexpected(Error{"template " + std::string(name) + ": no such file"});
  const std::string_view text = *found;
  Template result;
  auto& ops = result.ops_;
  result.rowTexts_ = schema.rowTexts.size();

  struct Open {
    std::size_t op;
    std::size_t at;  // offset of the opening action, for the error text
  };
  std::vector<Open> sections;
  bool inList = false;

  auto fail = [&](std::size_t at, std::string message) {
    auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return std::unexpected(
        Error{"template " + std::string(name) + ", line " + std::to_string(line) + ": " + message});
  };

  // What a reference names: a text, a flag or the list, with its op kinds for insertion and
  // for a condition. Inside a list ".X" names a row field and "$.X" a page field.
  struct Resolved {
    enum { text, flag, list } what;
    Kind insert;
    Kind test;
    std::uint32_t field;
  };
  auto resolve = [&](const Ref& ref) -> std::optional<Resolved> {
    if (inList && !ref.page) {
      auto i = indexOf(schema.rowTexts, ref.name);
      if (!i) return std::nullopt;
      const bool safe = indexOf(schema.safeRowTexts, ref.name).has_value();
      return Resolved{Resolved::text, safe ? Kind::safeRowText : Kind::rowText, Kind::ifRowText,
                      *i};
    }
    if (auto i = indexOf(schema.texts, ref.name))
      return Resolved{Resolved::text, Kind::pageText, Kind::ifPageText, *i};
    if (auto i = indexOf(schema.flags, ref.name))
      return Resolved{Resolved::flag, Kind::literal, Kind::ifPageFlag, *i};
    if (!schema.list.empty() && ref.name == schema.list)
      return Resolved{Resolved::list, Kind::literal, Kind::list, 0};
    return std::nullopt;
  };

  std::size_t pos = 0;
  for (;;) {
    auto open = text.find("{{", pos);
    auto literal = text.substr(pos, open == std::string_view::npos ? open : open - pos);
    if (!literal.empty()) ops.push_back({Kind::literal, 0, 0, literal});
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    pos = close + 2;
    auto action = trim(text.substr(open + 2, close - open - 2));
    auto shown = "{{" + std::string(action) + "}}";

    if (action == "end") {
      if (sections.empty()) return fail(open, shown + " closes no section");
      auto& section = ops[sections.back().op];
      section.skip = static_cast<std::uint32_t>(ops.size());
      if (section.kind == Kind::list) inList = false;
      sections.pop_back();
      continue;
    }

    auto space = action.find(' ');
    auto keyword = space == std::string_view::npos ? std::string_view{} : action.substr(0, space);
    auto operand = keyword.empty() ? action : trim(action.substr(space + 1));
    if (keyword == "include") {
      auto included = operand.size() >= 2 && operand.front() == '"' && operand.back() == '"'
                          ? findFile(files, operand.substr(1, operand.size() - 2))
                          : std::nullopt;
      if (!included) return fail(open, "no such file in " + shown);
      if (!included->empty()) ops.push_back({Kind::literal, 0, 0, *included});
      continue;
    }
    if (!keyword.empty() && keyword != "if" && keyword != "range")
      return fail(open, "unknown action " + shown);
    auto ref = parseRef(operand);
    if (!ref) return fail(open, "unknown action " + shown);
    auto field = resolve(*ref);
    if (!field) return fail(open, "unknown field " + std::string(operand) + " in " + shown);

    if (keyword.empty()) {
      if (field->what != Resolved::text) return fail(open, shown + " inserts no text");
      ops.push_back({field->insert, field->field, 0, {}});
    } else if (keyword == "if") {
      if (field->what == Resolved::list) return fail(open, shown + " tests a list");
      sections.push_back({ops.size(), open});
      ops.push_back({field->test, field->field, 0, {}});
    } else {
      if (field->what != Resolved::list) return fail(open, shown + " walks no list");
      if (inList) return fail(open, shown + " inside another list");
      inList = true;
      sections.push_back({ops.size(), open});
      ops.push_back({Kind::list, 0, 0, {}});
    }
  }
  if (!sections.empty()) {
    auto at = sections.back().at;
    return fail(at, "section opened here has no {{end}}");
  }
  return result;
}

void Template::plan(const PageValues& values, Plan& plan) const {
  using Step = Plan::Step;
  struct Open {
    std::size_t end;   // the op that ends the section
    std::size_t step;  // the step whose `b` gets the section's end
  };
  std::vector<Open> open;
  bool merge = false;  // whether the last step is a text run that new text may extend
  auto addText = [&](auto&& append) {
    const auto offset = plan.text.size();
    append(plan.text);
    const auto length = static_cast<std::uint32_t>(plan.text.size() - offset);
    if (merge) {
      plan.steps.back().b += length;
    } else {
      plan.steps.push_back({Plan::Kind::text, static_cast<std::uint32_t>(offset), length});
      merge = true;
    }
  };
  auto push = [&](Step step, std::size_t end) {
    if (end != 0) open.push_back({end, plan.steps.size()});
    plan.steps.push_back(step);
    merge = false;
  };
  // Page values are escaped here, once per request, however many rows repeat them; a long one
  // is escaped where it is written, piece by piece, instead of being copied whole.
  plan.texts = values.texts;
  for (std::size_t i = 0;;) {
    for (; !open.empty() && open.back().end == i; open.pop_back()) {
      plan.steps[open.back().step].b = static_cast<std::uint32_t>(plan.steps.size());
      merge = false;  // text after a section's end must not join a run inside it
    }
    if (i == ops_.size()) break;
    const Op& op = ops_[i++];
    switch (op.kind) {
      case Kind::literal:
        addText([&](std::string& out) { out.append(op.literal); });
        break;
      case Kind::pageText:
        if (values.texts[op.field].size() > kPieceBytes) {
          push({Plan::Kind::value, op.field}, 0);
        } else {
          addText([&](std::string& out) { html::appendEscaped(out, values.texts[op.field]); });
        }
        break;
      case Kind::ifPageText:
        if (values.texts[op.field].empty()) i = op.skip;
        break;
      case Kind::ifPageFlag:
        if (!values.flags[op.field]) i = op.skip;
        break;
      case Kind::rowText:
        push({Plan::Kind::field, op.field}, 0);
        break;
      case Kind::safeRowText:
        push({Plan::Kind::safeField, op.field}, 0);
        break;
      case Kind::ifRowText:
        push({Plan::Kind::ifField, op.field}, op.skip);
        break;
      case Kind::list:
        push({Plan::Kind::list}, op.skip);
        break;
    }
  }
  plan.text.append(kBlock, '\0');
}

// A long page value alone needs more room than a row may reserve, so rows holding one always go
// the way of writeLargeRow and writeRow never meets one.
static_assert(html::kEscapedMax * Template::kPieceBytes > Template::kRowBytes);

std::size_t Template::rowRoom(const Plan& plan, std::size_t from, std::size_t to,
                              std::span<const std::string_view> row) {
  std::size_t room = kBlock;
  for (std::size_t i = from; i < to; ++i) {
    const Plan::Step& step = plan.steps[i];
    if (step.kind == Plan::Kind::text) room += step.b;
    if (step.kind == Plan::Kind::field) room += html::kEscapedMax * row[step.a].size();
    if (step.kind == Plan::Kind::safeField) room += row[step.a].size();
    if (step.kind == Plan::Kind::value) room += html::kEscapedMax * plan.texts[step.a].size();
  }
  return room;
}

void Template::writeRow(const Plan& plan, std::size_t from, std::size_t to,
                        std::span<const std::string_view> row, std::size_t room, std::string& out) {
  // The start comes from the old size: g++ 12 passes the grown capacity, not the size asked for.
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + room, [&](char* data, std::size_t) {
    char* end = data + old;
    for (std::size_t i = from; i < to;) {
      const Plan::Step& step = plan.steps[i++];
      if (step.kind == Plan::Kind::text) {
        end = copyBlocks(end, plan.text.data() + step.a, step.b);
      } else if (step.kind == Plan::Kind::field) {
        end = html::escapeInto(end, row[step.a]);
      } else if (step.kind == Plan::Kind::safeField) {
        end = copyField(end, row[step.a]);
      } else if (row[step.a].empty()) {
        i = step.b;  // an ifField; lists do not nest
      }
    }
    return static_cast<std::size_t>(end - data);
  });
}

template <class Output>
Template::Pulled Template::writeRows(const Plan& plan, std::size_t at, RowSource& rows,
                                     std::span<std::string_view> row, Output& output) {
  std::string& out = output.bytes();
  const std::size_t end = plan.steps[at].b;
  // The source keeps its own place, so going on at a list pulls its remaining rows.
  while (rows.next(row)) {
    const std::size_t room = rowRoom(plan, at + 1, end, row);
    if (room > kRowBytes) return Pulled::large;
    writeRow(plan, at + 1, end, row, room, out);
    // Paused between rows only once due: awaiting on every row would cost a coroutine frame
    // per row.
    if (output.due(out)) return Pulled::due;
  }
  return Pulled::all;
}

template <class Output>
boost::asio::awaitable<bool> Template::writeLargeRow(const Plan& plan, std::size_t from,
                                                     std::size_t to,
                                                     std::span<const std::string_view> row,
                                                     Output& output) {
  for (std::size_t i = from; i < to;) {
    const Plan::Step& step = plan.steps[i++];
    if (step.kind == Plan::Kind::ifField) {
      if (row[step.a].empty()) i = step.b;
      continue;
    }
    const std::pair<std::string_view, bool> piece = plan.bytes(step, row);
    if (!co_await writePieces(output, piece.first, piece.second)) co_return false;
  }
  co_return true;
}

template <class Output>
boost::asio::awaitable<bool> Template::walk(const PageValues& values, Output output) const {
  Plan plan;
  this->plan(values, plan);
  std::vector<std::string_view> row(rowTexts_);
  std::string& out = output.bytes();
  for (std::size_t at = 0; at < plan.steps.size();) {
    const Plan::Step& step = plan.steps[at];
    if (step.kind != Plan::Kind::list) {
      // Outside a list there are only text runs, long page values and lists.
      const std::pair<std::string_view, bool> piece = plan.bytes(step, row);
      if (piece.first.size() <= kPieceBytes) {
        append(out, piece.first, piece.second);
      } else if (!co_await writePieces(output, piece.first, piece.second)) {
        co_return false;
      }
      ++at;
    } else {
      while (values.rows != nullptr) {
        const Pulled pulled = writeRows(plan, at, *values.rows, row, output);
        if (pulled == Pulled::all) break;
        bool go = false;
        if (pulled == Pulled::large) {
          go = co_await writeLargeRow(plan, at + 1, step.b, row, output);
        } else {
          go = co_await output.pause();
        }
        if (!go) co_return false;
      }
      at = step.b;
    }
    // The last step's check is also where a page that ends past renderInto's bound fails.
    if (output.due(out) && !co_await output.pause()) co_return false;
  }
  co_return true;
}

// Not coroutines themselves, so a page costs one coroutine frame, the walk's.
boost::asio::awaitable<bool> Template::render(http::Response& response,
                                              const PageValues& values) const {
  return walk(values, BodyOutput(response));
}

boost::asio::awaitable<bool> Template::renderInto(std::string& out, const PageValues& values,
                                                  std::size_t maxBytes) const {
  return walk(values, StringOutput(out, maxBytes));
}

void startPage(http::Response& response) {
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setStatus(200);
}

boost::asio::awaitable<void> renderPage(http::Response& response, const Template& page,
                                        const PageValues& values) {
  startPage(response);
  co_await page.render(response, values);
}

}  // namespace mapper::web
