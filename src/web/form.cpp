#include "web/form.hpp"

#include "text/ascii.hpp"

#include <vector>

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

Error invalidForm() {
  return Error{"Ungültiges Formular"};
}

}  // namespace

std::expected<void, Error> readForm(const http::Request& request,
                                    std::span<const std::string_view> names,
                                    std::span<std::string* const> values) {
  std::string_view body;
  switch (request.bodyStatus) {
    case http::BodyStatus::read:
      body = request.body;
      break;
    case http::BodyStatus::tooLarge:
    case http::BodyStatus::badMediaType:
      return std::unexpected(invalidForm());
    case http::BodyStatus::unread:
    case http::BodyStatus::refused:
      break;
  }
  std::vector<bool> found(names.size());
  std::string name;
  std::string scratch;  // reused, so a value nobody asked for costs no allocation
  for (const std::string_view pieces : {body, request.query}) {
    const bool wellFormed = forEachPiece(pieces, [&](std::string_view n, std::string_view v) {
      if (!decode(n, name)) return false;
      std::string* first = nullptr;  // the value's place, when a field asked for it is new
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (found[i] || names[i] != name) continue;
        found[i] = true;
        if (first == nullptr) {
          first = values[i];
          if (!decode(v, *first)) return false;
        } else {
          *values[i] = *first;  // a name asked for twice gets the same value
        }
      }
      return first != nullptr || decode(v, scratch);
    });
    if (!wellFormed) return std::unexpected(invalidForm());
  }
  return {};
}

}  // namespace mapper::web
