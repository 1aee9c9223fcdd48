#pragma once
// What a registration weighs on the DHCPv6 page and its files: the bytes of its rows, measured
// on the page's own template and the files' own lines with the settings' values in them so the
// figures follow both, and the memory it costs the page's snapshots.

#include "dhcp6/snapshot.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"

#include <cstddef>
#include <vector>

namespace mapper::dhcp6 {

class RegistrationCost {
 public:
  RegistrationCost(const settings::Settings& settings, const templating::Template& page);

  // The page with no rows.
  std::size_t frameBytes() const { return frame_; }
  // The client's rows.
  std::size_t rowBytes(const registry::payload& client) const;
  // The page, the script (at the longest count of commands) and the CSV with no rows.
  const OutputBytes& frames() const { return frames_; }
  // The client's rows on the page, and its lines in the script and the CSV.
  OutputBytes bytes(const registry::payload& client) const;
  // Those and what the client costs the snapshots: the weight of a registration beyond its
  // record, as the registry's weigher.
  std::size_t operator()(const registry::payload& client) const;

 private:
  const settings::Settings& settings_;
  std::size_t frame_ = 0;
  OutputBytes frames_;
  std::size_t fixedRow_ = 0;       // a row's markup and page values
  std::vector<std::size_t> uses_;  // how often a row shows each row field
};

// The memory a client costs the snapshots: its key, and its entries in the registry's list of
// new clients, the new ones sorted, the previous order and the next, all alive while a
// snapshot is made, and its recency and where its rows start in the kept bodies, in each of
// the two states a view may hold.
std::size_t snapshotCost(const registry::payload& client);

}  // namespace mapper::dhcp6
