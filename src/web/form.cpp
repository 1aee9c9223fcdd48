#include "web/form.hpp"

#include <optional>

namespace mapper::web {

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

bool isTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isOws(char c) {
  return c == ' ' || c == '\t';
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTchar(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skipOws(std::string_view& s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
}

// quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
bool takeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  std::size_t i = 1;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
    }
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return false;
}

// The media type of a Content-Type value, or nothing when the value is malformed. Written by
// hand because Beast's param_list stops silently at the first invalid character and takes a
// parameter without "=", so it cannot tell a malformed value from a well-formed one.
// media-type = token "/" token *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] )
std::optional<std::string_view> mediaType(std::string_view value) {
  skipOws(value);
  while (!value.empty() && isOws(value.back())) value.remove_suffix(1);
  const auto whole = value;
  if (takeToken(value).empty() || value.empty() || value.front() != '/') return std::nullopt;
  value.remove_prefix(1);
  if (takeToken(value).empty()) return std::nullopt;
  const auto type = whole.substr(0, whole.size() - value.size());
  for (;;) {
    skipOws(value);
    if (value.empty()) return type;
    if (value.front() != ';') return std::nullopt;
    value.remove_prefix(1);
    skipOws(value);
    if (value.empty() || value.front() == ';') continue;
    if (takeToken(value).empty() || value.empty() || value.front() != '=') return std::nullopt;
    value.remove_prefix(1);
    if (takeToken(value).empty() && !takeQuoted(value)) return std::nullopt;
  }
}

bool readsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Whether the body is read, or nothing when the Content-Type is malformed.
std::optional<bool> isFormBody(const http::Request& request) {
  if (!readsBody(request.method)) return false;
  auto type = mediaType(request.header("Content-Type").value_or("application/octet-stream"));
  if (!type) return std::nullopt;
  if (type->size() != kFormType.size()) return false;
  for (std::size_t i = 0; i < kFormType.size(); ++i) {
    char c = (*type)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFormType[i]) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" becomes a space and %XX its byte; false on a malformed escape.
bool decode(std::string_view text, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      if (text.size() - i < 3) return false;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out.push_back(c);
  }
  return true;
}

bool addPieces(std::string_view text, std::vector<std::pair<std::string, std::string>>& fields) {
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (piece.find(';') != std::string_view::npos) return false;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto& [name, value] = fields.emplace_back();
    if (!decode(piece.substr(0, eq), name)) return false;
    if (eq != std::string_view::npos && !decode(piece.substr(eq + 1), value)) return false;
  }
  return true;
}

Error invalidForm() {
  return Error{"Ungültiges Formular"};
}

}  // namespace

std::string_view form::value(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (n == name) return v;
  return {};
}

std::expected<form, Error> parseForm(const http::Request& request) {
  auto body = isFormBody(request);
  if (!body) return std::unexpected(invalidForm());
  form result;
  if (*body) {
    if (request.bodyTooLarge) return std::unexpected(invalidForm());
    if (!addPieces(request.body, result.fields_)) return std::unexpected(invalidForm());
  }
  if (!addPieces(request.query, result.fields_)) return std::unexpected(invalidForm());
  return result;
}

std::size_t formBodyLimit(const http::Request& request) {
  return isFormBody(request).value_or(false) ? kFormBodyLimit : 0;
}

}  // namespace mapper::web
