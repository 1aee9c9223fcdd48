#pragma once
// The header fields of one request in one block of our own: a field may be as long as the whole
// head allows (Beast's own container stops at 64 KiB), and the many small fields of a browser's
// request cost no allocation each.

#include <boost/beast/http/field.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::http {

using Field = boost::beast::http::field;

class Fields {
 public:
  // Empties the fields; `bytes` is room for all names and values, which a head's own size
  // always covers, and `fields` for their number, so the fields of one head never reallocate.
  void reset(std::size_t bytes, std::size_t fields);
  void add(Field field, std::string_view name, std::string_view value);
  // The field known by its name alone, for requests built by hand.
  void add(std::string_view name, std::string_view value);

  std::size_t count(Field field) const;
  // The first value of the field, or nothing when it is absent.
  std::optional<std::string_view> find(Field field) const;
  // By name, compared case-insensitively.
  std::optional<std::string_view> find(std::string_view name) const;
  // The last value of the field named so, for a list that proxies append to.
  std::optional<std::string_view> findLast(std::string_view name) const;

  // Every byte the fields hold: their text and their index.
  std::size_t capacity() const { return text_.capacity() + indexBytes(); }
  // The index alone, which a head of many short fields makes many times its own size.
  std::size_t indexBytes() const { return entries_.capacity() * sizeof(Entry); }
  // Gives the storage back, for after a request with huge fields.
  void release();

  // Calls `visit` with every value of the field, in the order sent.
  template <class Visit>
  void forEach(Field field, Visit visit) const {
    for (const auto& entry : entries_)
      if (entry.field == field) visit(value(entry));
  }

 private:
  struct Entry {
    Field field;
    std::size_t name, nameSize, value, valueSize;
  };
  std::string_view name(const Entry& entry) const {
    return std::string_view(text_).substr(entry.name, entry.nameSize);
  }
  std::string_view value(const Entry& entry) const {
    return std::string_view(text_).substr(entry.value, entry.valueSize);
  }

  std::string text_;  // every name and value, one after the other
  std::vector<Entry> entries_;
};

}  // namespace mapper::http
