#pragma once
// Page templates: whole HTML documents with a small action syntax, checked against the page's
// field names once at start and then rendered straight into the response, or into a string.
//
//   {{.Field}}             a text field, escaped; inside a list section, a field of the row
//   {{$.Field}}            a page field, also inside a list section
//   {{if .Field}}...{{end}}    shown when the flag is true or the text is not empty
//   {{range .List}}...{{end}}  repeated once per row the page's list writes
//   {{include "name"}}     another file, inserted as it stands (style sheets pages share)
//   {{template "name"}}    another file's text, its actions part of this template (a piece
//                          that code elsewhere writes too, from the same text)
//
// Everything outside the actions is sent exactly as the template holds it.

#include "error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::templating {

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
};

// A list's row as the template writes it, handed to the list for each batch of rows.
class RowWriter {
 public:
  // The row as its bytes with the page values in place and the places of the row fields
  // between them, for a list that writes its rows itself; none when the row holds more than
  // text and fields (a section, a page value written in pieces).
  struct Layout {
    struct Slot {
      std::uint32_t at;     // the offset in `text` the field's text goes before
      std::uint32_t field;  // its index in Schema::rowTexts
    };
    std::string_view text;
    std::span<const Slot> slots;  // in the order of `at`
  };
  virtual const Layout* layout() = 0;
  // Where the next row's field values go, one per Schema::rowTexts. They are escaped where they
  // are written, and must stay valid until the list's write returns.
  virtual std::span<std::string_view> fields() = 0;
  // Appends the row of those values to `out`; false when the row is too long to write at once,
  // and the list's write must then return without pulling another: the template writes that
  // row in pieces, flushed between them, before it asks for more rows.
  virtual bool append(std::string& out) = 0;

 protected:
  ~RowWriter() = default;
};

// A page's list, written a batch of rows at a time, so a list never has to exist as a whole.
class Rows {
 public:
  virtual ~Rows() = default;
  // Appends whole rows to `out`, as `row` lays them out or writes them, until `out` holds at
  // least `until` bytes or the rows have ended; true while rows remain.
  virtual bool write(RowWriter& row, std::string& out, std::size_t until) = 0;
};

// A list that yields its rows' field values one row at a time, for the row writer to write.
class FieldRows : public Rows {
 public:
  // Points `fields` at the next row's values, which stay valid until the next call; false after
  // the last row.
  virtual bool next(std::span<std::string_view> fields) = 0;
  bool write(RowWriter& row, std::string& out, std::size_t until) override;
};

struct PageValues {
  std::span<const std::string_view> texts = {};  // one per Schema::texts
  std::span<const bool> flags = {};              // one per Schema::flags
  Rows* rows = nullptr;                          // none: the list is empty
};

// Where render sends a page: the buffer the walk appends to, and the send that empties it.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // The same string for as long as the sink lives.
  virtual std::string& buffer() = 0;
  // Sends what the buffer holds; false once nothing more will be sent (the client is gone, or
  // only a head was asked for and it is out).
  virtual boost::asio::awaitable<bool> send() = 0;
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
  // output flushed between them, instead of in one reserved block; a list that writes its rows
  // itself keeps to it too.
  static constexpr std::size_t kRowBytes = 16 * 1024;

  // Writes the page into the sink's buffer, sending it whenever it holds `flushBytes` and
  // stopping at the first send that says stop. The buffer never holds more than `flushBytes`
  // and one row or piece. True when the whole page was written.
  boost::asio::awaitable<bool> render(PageSink& sink, const PageValues& values,
                                      std::size_t flushBytes) const;
  // Appends the page to `out`; false once it is longer than `maxBytes`, which stops the rows
  // being pulled and leaves only the page's start in `out`. Yields to the other work of its
  // thread after each `turnBytes` written.
  boost::asio::awaitable<bool> renderInto(std::string& out, const PageValues& values,
                                          std::size_t maxBytes, std::size_t turnBytes) const;

 private:
  // What prepare makes of the template text, and render walks (template_render.cpp). Page
  // sections are decided per request, row sections per row.
  enum class Kind : std::uint8_t {
    literal,     // `literal` as it stands
    pageText,    // the page text `field`, escaped
    rowText,     // the row field `field`, escaped
    ifPageText,  // a section shown when the page text `field` is not empty
    ifPageFlag,  // a section shown when the page flag `field` is true
    ifRowText,   // a section shown when the row field `field` is not empty
    list         // a section repeated per row
  };
  struct Op {
    Kind kind;
    std::uint32_t field = 0;  // index into the values of its kind
    std::uint32_t skip = 0;   // sections: the op after the section's end
    std::string_view literal;
  };
  class Parser;   // template.cpp
  class Planner;  // template_render.cpp
  template <class Output>
  class Walk;  // template_render.cpp

  std::vector<Op> ops_;
  std::size_t rowTexts_ = 0;
};

}  // namespace mapper::templating
