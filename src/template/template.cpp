#include "template/template.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

namespace mapper::templating {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = s.find_first_not_of(kSpace);
  // Blank text leaves here, before npos could enter the length sum.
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
  // Only the "$" goes, so "$.Name" and ".Name" both continue as ".Name"; ".A.B" is refused because
  // a dot is no name character.
  if (ref.page) text.remove_prefix(1);
  if (!text.starts_with('.')) return std::nullopt;
  ref.name = text.substr(1);
  if (ref.name.empty() || !std::all_of(ref.name.begin(), ref.name.end(), isNameChar))
    return std::nullopt;
  return ref;
}

}  // namespace

// Turns template text into ops, one file at a time, checking each action against the schema.
class Template::Parser {
 public:
  Parser(const Schema& schema, std::span<const TextFile> files, std::vector<Op>& ops)
      : schema_(schema), files_(files), ops_(ops) {}

  // Appends the ops of the file `name` holding `text`; fails naming the file and the line.
  std::optional<Error> parse(std::string_view name, std::string_view text, unsigned depth) {
    const File file{name, text};
    // Sections already open belong to the files that brought this one in; counting from here stops
    // this file from closing them and makes it close its own.
    const std::size_t base = sections_.size();
    std::size_t pos = 0;
    for (;;) {
      const auto open = text.find("{{", pos);
      // With no further action the count is npos, which takes the rest of the text.
      const auto literal = text.substr(pos, open == std::string_view::npos ? open : open - pos);
      if (!literal.empty()) ops_.push_back({Kind::literal, 0, 0, literal});
      if (open == std::string_view::npos) break;
      const auto close = text.find("}}", open + 2);
      if (close == std::string_view::npos) return file.fail(open, "unclosed action");
      pos = close + 2;
      if (auto error =
              action(file, open, trim(text.substr(open + 2, close - open - 2)), base, depth))
        return error;
    }
    if (sections_.size() > base)
      return file.fail(sections_.back().at, "section opened here has no {{end}}");
    return std::nullopt;
  }

 private:
  // How deep files may bring in further files with {{template}}, so that no file brings in
  // itself for ever.
  static constexpr unsigned kDepthMax = 4;

  struct File {
    std::string_view name;
    std::string_view text;
    Error fail(std::size_t at, const std::string& message) const {
      const auto line =
          1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      return Error{"template " + std::string(name) + ", line " + std::to_string(line) + ": " +
                   message};
    }
  };
  struct Open {
    std::size_t op;
    std::size_t at;  // offset of the opening action, for the error text
  };
  // What a reference names: a text, a flag or the list, with its op kinds for insertion and
  // for a condition. Inside a list ".X" names a row field and "$.X" a page field.
  struct Resolved {
    enum { text, flag, list } what;
    // For a flag or the list this is only a filler: action refuses to insert either before the
    // kind is used.
    Kind insert;
    Kind test;
    std::uint32_t field;
  };

  std::optional<Resolved> resolve(const Ref& ref) const {
    // Inside a list a plain name is looked up among the row fields alone, with no fallback to a
    // page field of the same name.
    if (inList_ && !ref.page) {
      auto i = indexOf(schema_.rowTexts, ref.name);
      if (!i) return std::nullopt;
      return Resolved{Resolved::text, Kind::rowText, Kind::ifRowText, *i};
    }
    if (auto i = indexOf(schema_.texts, ref.name))
      return Resolved{Resolved::text, Kind::pageText, Kind::ifPageText, *i};
    if (auto i = indexOf(schema_.flags, ref.name))
      return Resolved{Resolved::flag, Kind::literal, Kind::ifPageFlag, *i};
    if (!schema_.list.empty() && ref.name == schema_.list)
      return Resolved{Resolved::list, Kind::literal, Kind::list, 0};
    return std::nullopt;
  }

  // The file an operand such as "form.css" names.
  std::optional<std::string_view> quotedFile(std::string_view operand) const {
    if (operand.size() < 2 || operand.front() != '"' || operand.back() != '"') return std::nullopt;
    return findFile(files_, operand.substr(1, operand.size() - 2));
  }

  // One action of the file, the text between "{{" and "}}" at `open`, trimmed.
  std::optional<Error> action(const File& file, std::size_t open, std::string_view action,
                              std::size_t base, unsigned depth) {
    const Action act{file, open, "{{" + std::string(action) + "}}"};
    if (action == "end") return end(act, base);
    const auto space = action.find(' ');
    const auto keyword =
        space == std::string_view::npos ? std::string_view{} : action.substr(0, space);
    const auto operand = keyword.empty() ? action : trim(action.substr(space + 1));
    if (keyword == "include") return include(act, operand);
    if (keyword == "template") return bringIn(act, operand, depth);
    if (!keyword.empty() && keyword != "if" && keyword != "range")
      return act.fail("unknown action " + act.shown);
    return fieldAction(act, keyword, operand);
  }

  // An action being parsed, for its error texts.
  struct Action {
    const File& file;
    std::size_t open;
    std::string shown;  // as the template writes it
    Error fail(const std::string& message) const { return file.fail(open, message); }
  };

  // {{end}}: closes the innermost section opened in this file.
  std::optional<Error> end(const Action& act, std::size_t base) {
    if (sections_.size() == base) return act.fail(act.shown + " closes no section");
    auto& section = ops_[sections_.back().op];
    section.skip = static_cast<std::uint32_t>(ops_.size());
    if (section.kind == Kind::list) inList_ = false;
    sections_.pop_back();
    return std::nullopt;
  }

  // {{include "name"}}: the file's text as it stands.
  std::optional<Error> include(const Action& act, std::string_view operand) {
    const auto included = quotedFile(operand);
    if (!included) return act.fail("no such file in " + act.shown);
    if (!included->empty()) ops_.push_back({Kind::literal, 0, 0, *included});
    return std::nullopt;
  }

  // {{template "name"}}: the file parsed in place, its sections balanced on their own.
  std::optional<Error> bringIn(const Action& act, std::string_view operand, unsigned depth) {
    const auto part = quotedFile(operand);
    if (!part) return act.fail("no such file in " + act.shown);
    if (depth == kDepthMax) return act.fail(act.shown + " nested too deep");
    return parse(operand.substr(1, operand.size() - 2), *part, depth + 1);
  }

  // {{.Field}}, {{if .Field}} or {{range .List}}: the field checked against the schema and
  // the kind the keyword asks for.
  std::optional<Error> fieldAction(const Action& act, std::string_view keyword,
                                   std::string_view operand) {
    const auto ref = parseRef(operand);
    if (!ref) return act.fail("unknown action " + act.shown);
    const auto field = resolve(*ref);
    if (!field) return act.fail("unknown field " + std::string(operand) + " in " + act.shown);
    if (keyword.empty()) {
      if (field->what != Resolved::text) return act.fail(act.shown + " inserts no text");
      ops_.push_back({field->insert, field->field, 0, {}});
    } else if (keyword == "if") {
      if (field->what == Resolved::list) return act.fail(act.shown + " tests a list");
      openSection(act, field->test, field->field);
    } else {
      if (field->what != Resolved::list) return act.fail(act.shown + " walks no list");
      if (inList_) return act.fail(act.shown + " inside another list");
      inList_ = true;
      openSection(act, Kind::list, 0);
    }
    return std::nullopt;
  }

  void openSection(const Action& act, Kind kind, std::uint32_t field) {
    sections_.push_back({ops_.size(), act.open});
    ops_.push_back({kind, field, 0, {}});
  }

  const Schema& schema_;
  std::span<const TextFile> files_;
  std::vector<Op>& ops_;
  std::vector<Open> sections_;
  // Kept across nested files, so a file brought in inside a range sees the row fields.
  bool inList_ = false;
};

std::expected<Template, Error> Template::prepare(std::string_view name, const Schema& schema,
                                                 std::span<const TextFile> files) {
  const auto text = findFile(files, name);
  if (!text) return std::unexpected(Error{"template " + std::string(name) + ": no such file"});
  Template result;
  // The walk sizes its row from this count, one view for each row field.
  result.rowTexts_ = schema.rowTexts.size();
  if (auto error = Parser(schema, files, result.ops_).parse(name, *text, 0))
    return std::unexpected(std::move(*error));
  return result;
}

}  // namespace mapper::templating
