#include "template/template.hpp"
#include "page/page.hpp"
#include "testing/string_sink.hpp"

#include "html/escape.hpp"
#include "page_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace mapper::templating {
namespace {

using mapper::testing::runTask;

constexpr std::size_t kFlush = kLimits.http.flushThreshold;

const Schema kSchema{
    .texts = {"Title", "Note"},
    .flags = {"Flag"},
    .list = "Rows",
    .rowTexts = {"A", "B"},
};

std::expected<Template, Error> prepare(std::string_view text) {
  const std::array<TextFile, 6> files{
      TextFile{"page.html", text},
      TextFile{"part.css", "p { x: {{.Title}} }"},
      TextFile{"cell.part", "[{{.A}}|{{$.Title}}]"},
      TextFile{"loop.part", "{{template \"loop.part\"}}"},
      TextFile{"open.part", "{{if .Flag}}"},
      TextFile{"end.part", "{{end}}"},
  };
  return Template::prepare("page.html", kSchema, files);
}

// The page as render sends it, with what the response held at most.
struct Rendered {
  std::string body;
  std::size_t largestSend = 0;
  std::size_t bodyCapacity = 0;
};

Rendered render(const Template& page, const PageValues& values) {
  mapper::testing::StringSink sink;
  http::Response response(sink, {});
  runTask([&]() -> boost::asio::awaitable<void> {
    mapper::page::ResponseSink out(response);
    co_await page.render(out, values, kFlush);
    co_await response.finish();
  }());
  const auto reply = mapper::testing::parseReply(sink.bytes);
  EXPECT_TRUE(reply);
  return {reply ? reply->body : "", sink.largestSend, response.body().capacity()};
}

// renderInto run to its end on a private io_context.
bool renderInto(const Template& page, std::string& out, const PageValues& values,
                std::size_t maxBytes) {
  bool whole = false;
  runTask([&]() -> boost::asio::awaitable<void> {
    whole = co_await page.renderInto(out, values, maxBytes, kFlush);
  }());
  return whole;
}

class VectorRows final : public FieldRows {
 public:
  explicit VectorRows(std::vector<std::pair<std::string, std::string>> rows)
      : rows_(std::move(rows)) {}
  bool next(std::span<std::string_view> fields) override {
    if (next_ == rows_.size()) return false;
    fields[0] = rows_[next_].first;
    fields[1] = rows_[next_].second;
    ++next_;
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
  std::size_t next_ = 0;
};

TEST(TemplateEngine, RefusesUnknownNamesWrongKindsAndUnbalancedSections) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"a\nb\n{{.Nope}}", "template page.html, line 3: unknown field .Nope in {{.Nope}}"},
      {"{{if .Nope}}{{end}}", "line 1: unknown field .Nope in {{if .Nope}}"},
      {"{{range .Rows}}{{.Title}}{{end}}", "unknown field .Title"},  // a page field needs $.
      {"{{range .Rows}}{{.A}}{{end}}{{.A}}", "unknown field .A"},    // row fields end with the list
      {"{{$.A}}", "unknown field $.A"},
      {"\n{{if .Flag}}x", "line 2: section opened here has no {{end}}"},
      {"{{range .Rows}}{{if .A}}{{end}}", "section opened here has no {{end}}"},
      {"x{{end}}", "{{end}} closes no section"},
      {"{{.Flag}}", "{{.Flag}} inserts no text"},
      {"{{.Rows}}", "{{.Rows}} inserts no text"},
      {"{{range .Title}}{{end}}", "{{range .Title}} walks no list"},
      {"{{if .Rows}}{{end}}", "{{if .Rows}} tests a list"},
      {"{{range .Rows}}{{range $.Rows}}{{end}}{{end}}", "inside another list"},
      {"{{.Title", "unclosed action"},
      {"{{Title}}", "unknown action {{Title}}"},
      {"{{else}}", "unknown action {{else}}"},
      {"{{with .Title}}{{end}}", "unknown action {{with .Title}}"},
      {"{{.}}", "unknown action {{.}}"},
      {"{{include \"missing.css\"}}", "no such file in {{include \"missing.css\"}}"},
      {"{{include part.css}}", "no such file"},
      // A file brought in by {{template}} is parsed as part of the page, balanced on its own.
      {"{{template \"missing\"}}", "no such file in {{template \"missing\"}}"},
      {"{{template \"loop.part\"}}", "{{template \"loop.part\"}} nested too deep"},
      {"{{template \"open.part\"}}{{end}}",
       "template open.part, line 1: section opened here has no {{end}}"},
      {"{{if .Flag}}{{template \"end.part\"}}", "template end.part, line 1: {{end}} closes no"},
      {"{{template \"cell.part\"}}", "template cell.part, line 1: unknown field .A"},
  };
  for (const auto& c : cases) {
    auto page = prepare(c.text);
    ASSERT_FALSE(page.has_value()) << c.text;
    EXPECT_NE(page.error().message.find(c.error), std::string::npos)
        << c.text << " gave: " << page.error().message;
  }
  std::array<TextFile, 0> none{};
  EXPECT_EQ(Template::prepare("page.html", kSchema, none).error().message,
            "template page.html: no such file");
}

TEST(TemplateEngine, RendersLiteralsFieldsSectionsAndLists) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string text;
    std::string title, note;
    bool flag;
    std::optional<Rows> rows;  // nothing: the page has no row source
    std::string out;
  } cases[] = {
      {"a { b } c }} {x} Präfix →\n", "", "", false, {}, "a { b } c }} {x} Präfix →\n"},
      {"<{{.Title}}|{{ .Note }}>", "<b>", "'+'", false, {}, "<&lt;b&gt;|&#39;&#43;&#39;>"},
      {"{{if .Flag}}on{{end}}|", "", "", true, {}, "on|"},
      {"{{if .Flag}}on{{end}}|", "", "", false, {}, "|"},
      {"{{if .Note}}[{{.Note}}]{{end}}", "", "n", false, {}, "[n]"},
      {"{{if .Note}}[{{.Note}}]{{end}}", "", "", false, {}, ""},
      {"{{if .Flag}}{{if .Note}}both{{end}}flag{{end}}.", "", "", true, {}, "flag."},
      {"<{{range .Rows}}x{{end}}>", "", "", false, {}, "<>"},
      {"<{{range .Rows}}x{{end}}>", "", "", false, Rows{}, "<>"},
      {"{{range .Rows}}[{{.A}}|{{.B}}|{{$.Title}}]{{end}}", "&", "", false,
       Rows{{"1", "<"}, {"2", ""}}, "[1|&lt;|&amp;][2||&amp;]"},
      {"{{range $.Rows}}{{if .B}}+{{.B}}{{end}}{{if $.Flag}}!{{end}};{{end}}", "", "", true,
       Rows{{"1", "b"}, {"2", ""}}, "+b!;!;"},
      {"{{range .Rows}}{{if .B}}x{{end}}y{{end}}", "", "", false, Rows{{"1", "b"}, {"2", ""}},
       "xyy"},  // text after a row's section is not part of it
      {"{{if .Flag}}<t>{{range .Rows}}{{.A}}{{end}}</t>{{end}}end", "", "", false, Rows{{"1", ""}},
       "end"},
      {"{{if .Flag}}<t>{{range .Rows}}{{.A}}{{end}}</t>{{end}}end", "", "", true,
       Rows{{"1", ""}, {"2", ""}}, "<t>12</t>end"},
      // An included file is inserted as it stands: its braces are not actions.
      {"<style>{{include \"part.css\"}}</style>",
       "t",
       "",
       false,
       {},
       "<style>p { x: {{.Title}} }</style>"},
      // A file brought in by {{template}} is template text, its fields those of where it stands.
      {"<style>{{template \"part.css\"}}</style>", "t", "", false, {}, "<style>p { x: t }</style>"},
      {"{{range .Rows}}{{template \"cell.part\"}};{{end}}", "&", "", false,
       Rows{{"1", "<"}, {"2", ""}}, "[1|&amp;];[2|&amp;];"},
  };
  for (const auto& c : cases) {
    auto page = prepare(c.text);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    const std::array<std::string_view, 2> texts{c.title, c.note};
    const std::array<bool, 1> flags{c.flag};
    std::optional<VectorRows> rows;
    if (c.rows) rows.emplace(*c.rows);
    mapper::testing::StringSink sink;
    http::Response response(sink, {});
    runTask([&]() -> boost::asio::awaitable<void> {
      const PageValues values{texts, flags, rows ? &*rows : nullptr};
      mapper::page::ResponseSink out(response);
      co_await page->render(out, values, kFlush);
    }());
    EXPECT_EQ(response.body(), c.out) << c.text;

    // Into a string the page is the same, appended to what the string held.
    if (c.rows) rows.emplace(*c.rows);
    std::string out = "held";
    EXPECT_TRUE(renderInto(*page, out, {texts, flags, rows ? &*rows : nullptr}, c.out.size()));
    EXPECT_EQ(out, "held" + c.out) << c.text;
  }
}

// Rows of 12 bytes between 3 bytes before and 5 after; the bound counts only the page's bytes.
TEST(TemplateEngine, RenderIntoRefusesAPageLongerThanTheBound) {
  auto page = prepare("<t>{{range .Rows}}<r>{{.A}}</r>{{end}}</t>\n");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  const struct {
    std::size_t rows;
    std::size_t maxBytes;
    bool fits;
  } cases[] = {
      {0, 8, true},   {0, 7, false},
      {3, 44, true},  {3, 43, false},  // the last row fits, the text after the list does not
      {3, 38, false},                  // a row passes the bound
      {3, 0, false},
  };
  for (const auto& c : cases) {
    VectorRows rows(std::vector<std::pair<std::string, std::string>>(c.rows, {"&", ""}));
    std::string out = "held";
    EXPECT_EQ(renderInto(*page, out, {.rows = &rows}, c.maxBytes), c.fits)
        << c.rows << " rows, at most " << c.maxBytes;
    if (c.fits) {
      EXPECT_EQ(out.size(), 4 + 8 + 12 * c.rows);
      EXPECT_TRUE(out.ends_with(c.rows == 0 ? "<t></t>\n" : "<r>&amp;</r></t>\n")) << out;
    }
  }
}

// Rows whose literal runs end just short of, on and past 16 bytes, with every field escaped.
TEST(TemplateEngine, WritesRowRunsAndEscapesEveryRowField) {
  const Schema schema{.texts = {"Title"}, .list = "Rows", .rowTexts = {"A", "B"}};
  const std::array<TextFile, 1> files{TextFile{
      "page.html",
      "<{{range .Rows}}0123456789abcde{{.A}}0123456789abcdef{{.B}}0123456789abcdefg{{$.Title}}"
      "{{if .A}}!{{end}}{{end}}>"}};
  auto page = Template::prepare("page.html", schema, files);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  const std::array<std::string_view, 1> texts{"<t>"};
  VectorRows rows({{"<a>", "&lt;b&gt;"}, {"", "+"}});
  mapper::testing::StringSink sink;
  http::Response response(sink, {});
  runTask([&]() -> boost::asio::awaitable<void> {
    const PageValues values{texts, {}, &rows};
    mapper::page::ResponseSink out(response);
    co_await page->render(out, values, kFlush);
  }());
  EXPECT_EQ(response.body(),
            "<0123456789abcde&lt;a&gt;0123456789abcdef&amp;lt;b&amp;gt;0123456789abcdefg&lt;t&gt;!"
            "0123456789abcde0123456789abcdef&#43;0123456789abcdefg&lt;t&gt;>");
}

// Seven bytes a turn, five of which the escaper replaces (", NUL, <, & and +, around the two of
// "é"), so piece boundaries at multiples of any power of two fall on every one of them.
std::string awkward(std::size_t size) {
  constexpr std::string_view kTurn("\"\0<\xC3\xA9&+", 7);
  std::string value;
  value.reserve(size);
  while (value.size() < size) value.append(kTurn.substr(0, size - value.size()));
  return value;
}

std::string escaped(std::string_view value) {
  std::string out;
  html::appendEscaped(out, value);
  return out;
}

// Values and row fields at, just over and far over a piece and a row, in pages and rows: written
// piece by piece they make exactly the page written whole, and the response never holds more
// than the writer's bound.
TEST(TemplateEngine, WritesValuesAndRowsOfAnySizeInBoundedPieces) {
  const Schema schema{.texts = {"Title"}, .list = "Rows", .rowTexts = {"A", "B"}};
  const std::array<TextFile, 1> files{
      TextFile{"page.html", "<{{.Title}}|{{range .Rows}}[{{.A}}|{{.B}}|{{$.Title}}]{{end}}>"}};
  auto page = Template::prepare("page.html", schema, files);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  constexpr std::size_t kPiece = Template::kPieceBytes;
  constexpr std::size_t kRowFit = Template::kRowBytes / html::kEscapedMax;
  for (const std::size_t size : {kPiece - 1, kPiece, kPiece + 1, 7 * kPiece + 3, kRowFit - 64,
                                 kRowFit + 1, std::size_t{1} << 20, (std::size_t{3} << 20) + 5}) {
    const std::string value = awkward(size);
    const std::string safe(size, '7');
    const std::array<std::string_view, 1> texts{value};
    const std::string title = escaped(value);
    const std::string expected =
        "<" + title + "|[" + title + "|" + safe + "|" + title + "][a||" + title + "]>";

    VectorRows rows({{value, safe}, {"a", ""}});
    const Rendered sent = render(*page, {texts, {}, &rows});
    EXPECT_TRUE(sent.body == expected)
        << size << ": " << sent.body.size() << " bytes, not " << expected.size();
    EXPECT_LE(sent.largestSend, page_testing::kResponseHeldMax) << size;
    EXPECT_LE(sent.bodyCapacity, page_testing::kResponseHeldMax) << size;

    VectorRows again({{value, safe}, {"a", ""}});
    std::string out;
    EXPECT_TRUE(renderInto(*page, out, {texts, {}, &again}, expected.size())) << size;
    EXPECT_TRUE(out == expected) << size;
  }
}

// A page several flushes long, rendered into a string beside another task of the same thread:
// that task gets a turn after each flush's worth and at most a piece or row more.
TEST(TemplateEngine, RenderIntoLetsTheThreadsOtherWorkRun) {
  auto page = prepare("{{.Title}}{{range .Rows}}<r>{{.A}}</r>{{end}}");
  ASSERT_TRUE(page.has_value());
  const std::string value = awkward(3 * kLimits.http.flushThreshold);
  const std::array<std::string_view, 2> texts{value, ""};
  VectorRows rows(std::vector<std::pair<std::string, std::string>>(100000, {"row", ""}));
  std::string out;
  bool done = false;
  std::size_t turns = 0;
  const PageValues values{texts, {}, &rows};
  const auto build = [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await page->renderInto(out, values, std::size_t{64} << 20, kFlush));
    done = true;
  };
  const auto other = [&]() -> boost::asio::awaitable<void> {
    for (; !done; ++turns) co_await boost::asio::post(boost::asio::use_awaitable);
  };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, build(), boost::asio::detached);
  boost::asio::co_spawn(io, other(), boost::asio::detached);
  io.run();
  ASSERT_TRUE(done);
  EXPECT_GE(turns, out.size() / page_testing::kResponseHeldMax);
}

// A client that is gone after the first bytes, or a bound, and a list without end: rendering
// must stop.
TEST(TemplateEngine, StopsPullingRowsOnceTheClientIsGoneOrThePageTooLong) {
  struct GoneSink final : http::Sink {
    boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer>) override {
      co_return false;
    }
  };
  struct EndlessRows final : FieldRows {
    std::size_t pulled = 0;
    bool next(std::span<std::string_view> fields) override {
      ++pulled;
      fields[0] = "0123456789abcdef0123456789abcdef";
      fields[1] = "";
      return true;
    }
  };
  auto page = prepare("{{range .Rows}}<tr>{{.A}}</tr>{{end}}");
  ASSERT_TRUE(page.has_value());
  GoneSink sink;
  EndlessRows rows;
  http::Response response(sink, {});
  runTask([&]() -> boost::asio::awaitable<void> {
    const PageValues values{.rows = &rows};
    mapper::page::ResponseSink out(response);
    co_await page->render(out, values, kFlush);
  }());
  EXPECT_TRUE(response.failed());
  // One buffer's worth of rows, then the failed flush ends the walk.
  EXPECT_LT(rows.pulled, 2 * kLimits.http.flushThreshold / 40);

  // Into a string, the bound ends the walk.
  EndlessRows more;
  std::string out;
  EXPECT_FALSE(renderInto(*page, out, {.rows = &more}, 4000));
  EXPECT_EQ(more.pulled, 4000 / 41 + 1);

  // A long value before the list, or a row too long to write at once: the first flush that
  // finds the client gone ends the walk inside it.
  const auto longer = prepare("{{.Title}}{{range .Rows}}<tr>{{.A}}</tr>{{end}}");
  ASSERT_TRUE(longer.has_value());
  const std::string value(std::size_t{64} << 20, '"');
  const std::array<std::string_view, 2> texts{value, ""};
  EndlessRows after;
  const PageValues valueFirst{texts, {}, &after};
  runTask([&]() -> boost::asio::awaitable<void> {
    http::Response gone(sink, {});
    mapper::page::ResponseSink out(gone);
    EXPECT_FALSE(co_await longer->render(out, valueFirst, kFlush));
  }());
  EXPECT_EQ(after.pulled, 0u);

  struct LongRows final : FieldRows {
    std::size_t pulled = 0;
    std::string field = std::string(std::size_t{64} << 20, '<');
    bool next(std::span<std::string_view> fields) override {
      ++pulled;
      fields[0] = field;
      fields[1] = "";
      return true;
    }
  } rowsOfLongFields;
  const std::array<std::string_view, 2> none{"", ""};
  const PageValues longRows{none, {}, &rowsOfLongFields};
  runTask([&]() -> boost::asio::awaitable<void> {
    http::Response gone(sink, {});
    mapper::page::ResponseSink out(gone);
    EXPECT_FALSE(co_await longer->render(out, longRows, kFlush));
  }());
  EXPECT_EQ(rowsOfLongFields.pulled, 1u);
}

}  // namespace
}  // namespace mapper::templating
