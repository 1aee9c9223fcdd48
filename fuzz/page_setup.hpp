#pragma once
// What the fuzz targets that serve pages share: settings given as pairs instead of the
// environment, and the pages prepared once per process.

#include "service/routes.hpp"
#include "settings/settings.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace mapper::fuzz {

// A failed expectation aborts, which libFuzzer reports as a crash with its input.
inline void require(bool ok) {
  if (!ok) std::abort();
}

using Setting = std::pair<const char*, const char*>;

inline settings::Settings settingsOf(std::initializer_list<Setting> given) {
  return settings::readSettings([given](const char* key) -> const char* {
    for (const auto& [name, value] : given)
      if (std::strcmp(key, name) == 0) return value;
    return nullptr;
  });
}

inline const service::Pages& preparedPages() {
  static const auto prepared = service::preparePages();
  require(prepared.has_value());
  return **prepared;
}

}  // namespace mapper::fuzz
