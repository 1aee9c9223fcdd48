#pragma once
// Page templates: whole HTML documents with a small action syntax, checked against the page's
// field names once at start and then rendered straight into the response, or into a string.
//
//   {{.Field}}             a text field, escaped; inside a list section, a field of the row
//                          (copied as it is when the schema marks the row field safe)
//   {{$.Field}}            a page field, also inside a list section
//   {{if .Field}}...{{end}}    shown when the flag is true or the text is not empty
//   {{range .List}}...{{end}}  repeated once per row the page's row source yields
//   {{include "name"}}     another file, inserted as it stands (style sheets pages share)
//
// Everything outside the actions is sent exactly as the template holds it.

#include "error.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::web {

// A template file by its name, such as "single.html".
struct TextFile {
  std::string_view name;
  std::string_view text;
};

// The names a page offers to its template, in the order the page supplies their values.
struct Schema {
  std::vector<std::string_view> texts = {};
  std::vector<std::string_view> flags = {};
  std::string_view list = {};                   // the page's one list; empty when it has none
  std::vector<std::string_view> rowTexts = {};  // the text fields of each row
  // Row fields whose values the row source vouches for: made only of characters the escaper
  // leaves alone, or escaped by the source itself. They are copied as they are.
  std::vector<std::string_view> safeRowTexts = {};
};

// Yields a page's list rows one at a time, so a list never has to exist as a whole.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Points `fields` (one per Schema::rowTexts) at the next row's values, which stay valid
  // until the next call; false after the last row.
  virtual bool next(std::span<std::string_view> fields) = 0;
};

struct PageValues {
  std::span<const std::string_view> texts = {};  // one per Schema::texts
  std::span<const bool> flags = {};              // one per Schema::flags
  RowSource* rows = nullptr;                     // none: the list is empty
};

class Template {
 public:
  // Parses the named file of `files`. Fails on an unknown field, a field used as the wrong
  // kind, an unknown action or file, or an unbalanced section. The files' texts must outlive
  // the template.
  static std::expected<Template, Error> prepare(std::string_view name, const Schema& schema,
                                                std::span<const TextFile> files);

  // A page value longer than this is written in pieces of this many bytes while the page goes
  // out, not escaped whole into the request's plan, so no echoed input makes a copy of its size.
  static constexpr std::size_t kPieceBytes = 4096;
  // A row whose output may be longer than this is written field by field in pieces, with the
  // output flushed between them, instead of in one reserved block.
  static constexpr std::size_t kRowBytes = 16 * 1024;

  // Writes the page into the response body, flushing whenever the buffer is full and stopping
  // at the first flush that finds the response stopped. The buffer never holds more than
  // the flush threshold and one row or piece. True when the whole page was written.
  boost::asio::awaitable<bool> render(http::Response& response, const PageValues& values) const;
  // Appends the page to `out`; false once it is longer than `maxBytes`, which stops the rows
  // being pulled and leaves only the page's start in `out`. Yields to the other work of its
  // thread after each flush threshold's worth of bytes.
  boost::asio::awaitable<bool> renderInto(std::string& out, const PageValues& values,
                                          std::size_t maxBytes) const;

 private:
  enum class Kind : std::uint8_t {
    literal,
    pageText,
    rowText,
    safeRowText,
    ifPageText,
    ifPageFlag,
    ifRowText,
    list
  };
  struct Op {
    Kind kind;
    std::uint32_t field = 0;  // index into the values of its kind
    std::uint32_t skip = 0;   // sections: the op after the section's end
    std::string_view literal;
  };
  struct Plan;
  // How a walk over a list's rows ended.
  enum class Pulled : std::uint8_t { all, due, large };

  // This request's page values filled in: static runs merged, page sections decided.
  void plan(const PageValues& values, Plan& plan) const;
  // The most bytes steps [from, to) of the plan can write for one row.
  static std::size_t rowRoom(const Plan& plan, std::size_t from, std::size_t to,
                             std::span<const std::string_view> row);
  // Writes steps [from, to) of the plan for one row into `room` bytes reserved at once.
  static void writeRow(const Plan& plan, std::size_t from, std::size_t to,
                       std::span<const std::string_view> row, std::size_t room, std::string& out);
  // Pulls and writes the rows of the list at step `at` until the rows end, the output is due
  // to pause, or a row is too long to reserve at once; that row is then left in `row`.
  template <class Output>
  static Pulled writeRows(const Plan& plan, std::size_t at, RowSource& rows,
                          std::span<std::string_view> row, Output& output);
  // writeRow for a row too long for it, in pieces; false once the output says stop.
  template <class Output>
  static boost::asio::awaitable<bool> writeLargeRow(const Plan& plan, std::size_t from,
                                                    std::size_t to,
                                                    std::span<const std::string_view> row,
                                                    Output& output);
  // Writes the whole page; false once the output says stop.
  template <class Output>
  boost::asio::awaitable<bool> walk(const PageValues& values, Output output) const;

  std::vector<Op> ops_;
  std::size_t rowTexts_ = 0;
};

// A page's status and headers: HTML content type, status 200.
void startPage(http::Response& response);

// The page rendering step: startPage, then the template's output.
// Callers pass named objects, never temporaries: g++ 12 mishandles the lifetime of a temporary
// bound to a coroutine's reference parameter inside a co_await expression.
boost::asio::awaitable<void> renderPage(http::Response& response, const Template& page,
                                        const PageValues& values);

}  // namespace mapper::web
