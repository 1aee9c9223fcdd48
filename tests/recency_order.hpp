#pragma once
// The clients of a registry in the order of how recently they registered.

#include "registry/registry.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace mapper::testing {

// The hostnames, least recent first, each followed by a space.
inline std::string byRecency(const registry::Registry& registry) {
  const auto all = registry.addedSince(nullptr, 0, /*ranked=*/true);
  std::vector<std::size_t> order(all.stored);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto recency = [&all](std::size_t i) {
    return all.recency && i < all.recency->size() ? (*all.recency)[i] : i;
  };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return recency(a) < recency(b); });
  std::string names;
  for (const std::size_t i : order) names.append(all.clients[i]->Hostname).append(" ");
  return names;
}

}  // namespace mapper::testing
