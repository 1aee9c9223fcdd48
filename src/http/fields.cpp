/*
 * Stores the names and values back to back in one string and indexes them by offset. Lookups scan
 * that index linearly and return views into the string. Such a view must not be used after a
 * reset, a release or an add that makes the string grow.
 */
#include "http/fields.hpp"

#include "text/ascii.hpp"

namespace mapper::http {

void Fields::reset(std::size_t bytes, std::size_t fields) {
  text_.clear();
  entries_.clear();
  text_.reserve(bytes);
  entries_.reserve(fields);
}

void Fields::release() {
  std::string().swap(text_);
  std::vector<Entry>().swap(entries_);
}

void Fields::add(Field field, std::string_view name, std::string_view value) {
  // Offsets stay right when the string reallocates. Added first, "Host" with "a.b" gives name 0,
  // size 4, and value 4, size 3.
  const std::size_t at = text_.size();
  text_.append(name).append(value);
  entries_.push_back({field, at, name.size(), at + name.size(), value.size()});
}

void Fields::add(std::string_view name, std::string_view value) {
  add(boost::beast::http::string_to_field({name.data(), name.size()}), name, value);
}

std::size_t Fields::count(Field field) const {
  std::size_t n = 0;
  for (const auto& entry : entries_) n += entry.field == field ? 1 : 0;
  return n;
}

std::optional<std::string_view> Fields::find(Field field) const {
  for (const auto& entry : entries_)
    if (entry.field == field) return value(entry);
  return std::nullopt;
}

std::optional<std::string_view> Fields::find(std::string_view wanted) const {
  const Field field = boost::beast::http::string_to_field({wanted.data(), wanted.size()});
  // All names Beast does not know share Field::unknown, so for them the text itself must be
  // compared.
  if (field != Field::unknown) return find(field);
  for (const auto& entry : entries_)
    if (entry.field == Field::unknown && text::equalsIgnoringCase(name(entry), wanted))
      return value(entry);
  return std::nullopt;
}

std::optional<std::string_view> Fields::findLast(std::string_view wanted) const {
  const Field field = boost::beast::http::string_to_field({wanted.data(), wanted.size()});
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry)
    if (entry->field == field &&
        (field != Field::unknown || text::equalsIgnoringCase(name(*entry), wanted)))
      return value(*entry);
  return std::nullopt;
}

}  // namespace mapper::http
