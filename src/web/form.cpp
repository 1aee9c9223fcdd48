#include "web/form.hpp"

#include "text/ascii.hpp"

namespace mapper::web {

namespace {

// Names and values decode "+" to a space, as HTML forms encode it.
bool addPieces(std::string_view pieces, std::vector<std::pair<std::string, std::string>>& fields) {
  while (!pieces.empty()) {
    auto amp = pieces.find('&');
    auto piece = pieces.substr(0, amp);
    pieces.remove_prefix(amp == std::string_view::npos ? pieces.size() : amp + 1);
    if (piece.find(';') != std::string_view::npos) return false;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto& [name, value] = fields.emplace_back();
    if (!text::percentDecode(piece.substr(0, eq), name, true)) return false;
    if (eq != std::string_view::npos && !text::percentDecode(piece.substr(eq + 1), value, true))
      return false;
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
  form result;
  switch (request.bodyStatus) {
    case http::BodyStatus::read:
      if (!addPieces(request.body, result.fields_)) return std::unexpected(invalidForm());
      break;
    case http::BodyStatus::tooLarge:
    case http::BodyStatus::badMediaType:
      return std::unexpected(invalidForm());
    case http::BodyStatus::unread:
    case http::BodyStatus::refused:
      break;
  }
  if (!addPieces(request.query, result.fields_)) return std::unexpected(invalidForm());
  return result;
}

}  // namespace mapper::web
