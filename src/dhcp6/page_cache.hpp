#pragma once
// Everything the DHCPv6 page and its files keep between views: the snapshot of the registry's
// current generation, the page kept for it and what the files need to know of its rows.

#include "dhcp6/cost.hpp"
#include "dhcp6/row_marks.hpp"
#include "dhcp6/snapshot.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mapper::dhcp6 {

class PageCache {
 public:
  // Pages up to this size are rendered once per generation and kept for the views that
  // follow; larger ones stream from the snapshot every time.
  static constexpr std::size_t kCachedPageMax = std::size_t{64} << 20;

  PageCache(registry::Registry& clients, RegistrationCost cost);

  // The snapshot of the registry as it is now. Every view of one generation gets the same
  // one; the first view of a new generation makes it while the others of that generation
  // wait, and registrations never do.
  std::shared_ptr<const Dhcp6Snapshot> snapshot();

  // The page kept for the snapshot's generation, if there is one yet.
  std::shared_ptr<const std::string> cachedPage(const Dhcp6Snapshot& snapshot) const;

  using RowMarks = dhcp6::RowMarks;
  // How recently the client of a snapshot registered, as its registry says now.
  std::uint64_t recency(const Dhcp6Snapshot& snapshot, const SortedClient& client) const {
    return clients_.recency(*snapshot.store, client.index);
  }
  // The marks of the snapshot's generation, once a view has found them, so that later views
  // of it start sending at once and remember nothing of their own.
  std::shared_ptr<const RowMarks> rowMarks(const Dhcp6Snapshot& snapshot) const;
  void keepRowMarks(const Dhcp6Snapshot& snapshot, std::shared_ptr<const RowMarks> marks);
  // Held by the one view at a time that walks rows to find a snapshot's marks. The walk
  // remembers the rows of a run of equal sort keys, which one hostname registered many times
  // makes as long as the registry, and an entry per address, so the other views wait for it
  // rather than walk too.
  class MarksWalk {
   public:
    MarksWalk(MarksWalk&& other) noexcept;
    MarksWalk& operator=(MarksWalk&&) = delete;
    ~MarksWalk();

   private:
    friend PageCache;
    explicit MarksWalk(PageCache& cache) : cache_(&cache) {}
    PageCache* cache_;
  };
  // The right to walk, unless another view walks now.
  std::optional<MarksWalk> startMarksWalk();

  // Held by the one view that renders a page to keep; the others stream meanwhile.
  class Render {
   public:
    Render(Render&& other) noexcept;
    Render& operator=(Render&&) = delete;
    ~Render();
    // Keeps the rendered page, unless one of a later generation is kept already.
    void keep(std::shared_ptr<const std::string> body);

   private:
    friend PageCache;
    Render(PageCache& cache, std::uint64_t generation) : cache_(&cache), generation_(generation) {}
    PageCache* cache_;
    std::uint64_t generation_;
  };
  // The right to render the snapshot's page to keep: none while another view renders one,
  // when the page may outgrow kCachedPageMax, or while an older kept page is still being sent, so
  // that slow readers of successive generations cannot hold a page each.
  std::optional<Render> startRender(const Dhcp6Snapshot& snapshot);

 private:
  struct CachedPage {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> body;
  };
  struct FoundMarks {
    std::uint64_t generation = 0;
    std::shared_ptr<const RowMarks> marks;
  };

  registry::Registry& clients_;
  const RegistrationCost cost_;
  std::mutex build_;  // one snapshot is made at a time
  mutable std::mutex mutex_;
  std::shared_ptr<const Dhcp6Snapshot> current_ = std::make_shared<const Dhcp6Snapshot>();
  CachedPage cached_;
  FoundMarks marks_;
  bool rendering_ = false;
  bool walking_ = false;
};

// The marks of the snapshot, from the cache or from a walk of the caller's, which the cache then
// keeps (files.cpp). For a HEAD (`head`) the walk gives up once the files are seen to
// stream, and gives nothing.
boost::asio::awaitable<std::shared_ptr<const PageCache::RowMarks>> rowMarksFor(
    const settings::Settings& settings, PageCache& cache, const Dhcp6Snapshot& snapshot, bool head);

}  // namespace mapper::dhcp6
