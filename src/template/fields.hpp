#pragma once
// A page's fields bound by name: one table per page (or per list row) pairs each name the
// template uses with what gives its value, and both the schema the template is checked against
// and a rendering's values are made from it, so a name cannot drift apart from its value.

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace mapper::templating {

// A field's name in the template and its value in the page's record `Values`.
template <class Values, class Value>
struct BoundField {
  std::string_view name;
  Value (*value)(const Values&);
};
template <class Values>
using TextField = BoundField<Values, std::string_view>;
template <class Values>
using FlagField = BoundField<Values, bool>;

// The table's names, in its order, as a Schema lists them.
template <class Field, std::size_t N>
std::vector<std::string_view> fieldNames(const std::array<Field, N>& table) {
  std::vector<std::string_view> names;
  names.reserve(N);
  for (const Field& field : table) names.push_back(field.name);
  return names;
}

// The table's values for one rendering, in the order of its names.
template <class Values, class Value, std::size_t N>
std::array<Value, N> fieldValues(const std::array<BoundField<Values, Value>, N>& table,
                                 const Values& values) {
  std::array<Value, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = table[i].value(values);
  return out;
}

// The place of the field `name` in the table, found while compiling: a name the table lacks
// makes the lookup no constant and the caller fail to build.
template <class Field, std::size_t N>
consteval std::size_t fieldSlot(const std::array<Field, N>& table, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i].name == name) return i;
  throw "no field of this name";
}

}  // namespace mapper::templating

// A field that the member of the page's record of the same name gives: the name is spelled once,
// as the member's.
#define MAPPER_TEXT_FIELD(Record, member)                                           \
  ::mapper::templating::TextField<Record> {                                         \
#member, [](const Record& values) -> std::string_view { return values.member; } \
  }
#define MAPPER_FLAG_FIELD(Record, member)                               \
  ::mapper::templating::FlagField<Record> {                             \
#member, [](const Record& values) -> bool { return values.member; } \
  }
