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

}  // namespace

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
      return Resolved{Resolved::text, Kind::rowText, Kind::ifRowText, *i};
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

}  // namespace mapper::templating
