#pragma once
// What a registrations file holds, read as the service reads it at start.

#include "registry/registrations_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapper::testing {

inline std::vector<payload> storedRegistrations(const std::string& path) {
  auto stored = loadRegistrations(path, Registry());
  EXPECT_TRUE(stored) << stored.error().message;
  return stored ? std::vector<payload>(stored->clients.begin(), stored->clients.end())
                : std::vector<payload>{};
}

}  // namespace mapper::testing
