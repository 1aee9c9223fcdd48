#include "web/form.hpp"

#include "text/ascii.hpp"

namespace mapper::web {

namespace {

// Calls visit(name, value) with the still encoded halves of each non-empty piece of `pieces`,
// split at its first "=" (without one, the value is empty), until visit returns false; false
// then, or on a piece holding ";".
template <class Visit>
bool forEachPiece(std::string_view pieces, Visit&& visit) {
  while (!pieces.empty()) {
    const auto amp = pieces.find('&');
    const auto piece = pieces.substr(0, amp);
    pieces.remove_prefix(amp == std::string_view::npos ? pieces.size() : amp + 1);
    if (piece.find(';') != std::string_view::npos) return false;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!visit(piece.substr(0, eq), value)) return false;
  }
  return true;
}

// Names and values decode "+" to a space, as HTML forms encode it.
bool decode(std::string_view encoded, std::string& out) {
  return text::percentDecode(encoded, out, true);
}

bool wellFormed(std::string_view pieces) {
  std::string scratch;  // reused, so checking costs no allocation per piece
  return forEachPiece(pieces, [&](std::string_view name, std::string_view value) {
    return decode(name, scratch) && decode(value, scratch);
  });
}

Error invalidForm() {
  return Error{"Ungültiges Formular"};
}

}  // namespace

std::string FormFields::value(std::string_view name) const {
  std::string scratch;
  std::string found;
  for (const std::string_view pieces : {body_, query_}) {
    const bool absent = forEachPiece(pieces, [&](std::string_view n, std::string_view v) {
      decode(n, scratch);
      if (scratch != name) return true;
      decode(v, found);
      return false;
    });
    if (!absent) break;
  }
  return found;
}

std::expected<FormFields, Error> parseForm(const http::Request& request) {
  FormFields result;
  switch (request.bodyStatus) {
    case http::BodyStatus::read:
      if (!wellFormed(request.body)) return std::unexpected(invalidForm());
      result.body_ = request.body;
      break;
    case http::BodyStatus::tooLarge:
    case http::BodyStatus::badMediaType:
      return std::unexpected(invalidForm());
    case http::BodyStatus::unread:
    case http::BodyStatus::refused:
      break;
  }
  if (!wellFormed(request.query)) return std::unexpected(invalidForm());
  result.query_ = request.query;
  return result;
}

}  // namespace mapper::web
