#pragma once
// Everything the DHCPv6 page and its files keep between views: the snapshot of the registry's
// current generation, the page kept for it and what the files need to know of its rows.

#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "web/dhcp6_snapshot.hpp"
#include "web/pages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mapper::web {

class Dhcp6View {
 public:
  // Pages up to this size are rendered once per generation and kept for the views that
  // follow; larger ones stream from the snapshot every time.
  static constexpr std::size_t kKeptMax = std::size_t{64} << 20;

  Dhcp6View(Registry& clients, Dhcp6Weigher weigher);

  // The snapshot of the registry as it is now. Every view of one generation gets the same
  // one; the first view of a new generation makes it while the others of that generation
  // wait, and registrations never do.
  std::shared_ptr<const Dhcp6Snapshot> snapshot();

  // The page kept for the snapshot's generation, if there is one yet.
  std::shared_ptr<const std::string> kept(const Dhcp6Snapshot& snapshot) const;

  // What a walk over all rows of a snapshot found for the files: how many commands the script
  // holds, and which rows repeat an earlier one (one bit a row, in page order).
  struct FileFacts {
    std::size_t commands = 0;
    std::vector<bool> repeats;
  };
  // The facts of the snapshot's generation, once a view has found them, so that later views
  // of it start sending at once and remember nothing of their own.
  std::shared_ptr<const FileFacts> fileFacts(const Dhcp6Snapshot& snapshot) const;
  void keepFileFacts(const Dhcp6Snapshot& snapshot, std::shared_ptr<const FileFacts> facts);
  // Held by the one view at a time that walks rows to find a snapshot's facts. The walk
  // remembers the rows of a run of equal sort keys, which one hostname registered many times
  // makes as long as the registry, so the other views wait for it rather than walk too.
  class FactsWalk {
   public:
    FactsWalk(FactsWalk&& other) noexcept;
    FactsWalk& operator=(FactsWalk&&) = delete;
    ~FactsWalk();

   private:
    friend Dhcp6View;
    explicit FactsWalk(Dhcp6View& view) : view_(&view) {}
    Dhcp6View* view_;
  };
  // The right to walk, unless another view walks now.
  std::optional<FactsWalk> startFactsWalk();

  // Held by the one view that renders a page to keep; the others stream meanwhile.
  class Render {
   public:
    Render(Render&& other) noexcept;
    Render& operator=(Render&&) = delete;
    ~Render();
    // Keeps the rendered page, unless one of a later generation is kept already.
    void keep(std::shared_ptr<const std::string> body);

   private:
    friend Dhcp6View;
    Render(Dhcp6View& view, std::uint64_t generation) : view_(&view), generation_(generation) {}
    Dhcp6View* view_;
    std::uint64_t generation_;
  };
  // The right to render the snapshot's page to keep: none while another view renders one,
  // when the page may outgrow kKeptMax, or while an older kept page is still being sent, so
  // that slow readers of successive generations cannot hold a page each.
  std::optional<Render> startRender(const Dhcp6Snapshot& snapshot);

 private:
  struct Kept {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> body;
  };
  struct Found {
    std::uint64_t generation = 0;
    std::shared_ptr<const FileFacts> facts;
  };

  Registry& clients_;
  const Dhcp6Weigher weigher_;
  std::mutex build_;  // one snapshot is made at a time
  mutable std::mutex mutex_;
  std::shared_ptr<const Dhcp6Snapshot> current_ = std::make_shared<const Dhcp6Snapshot>();
  Kept kept_;
  Found found_;
  bool rendering_ = false;
  bool walking_ = false;
};

// The facts of the snapshot, from the view or from a walk of the caller's, which the view then
// keeps (dhcp6_files.cpp). For a HEAD (`head`) the walk gives up once the files are seen to
// stream, and gives nothing.
boost::asio::awaitable<std::shared_ptr<const Dhcp6View::FileFacts>> fileFacts(
    const Settings& settings, Dhcp6View& view, const Dhcp6Snapshot& snapshot, bool head);

}  // namespace mapper::web
