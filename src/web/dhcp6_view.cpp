/*
 * Gives views a shared, read-only snapshot of the registry, built anew only once the generation
 * has moved on, and keeps one page and one set of file facts, each stamped with its generation.
 * mutex_ guards this state for short reads and swaps; build_ is held through a whole build and
 * taken before mutex_. Render and FactsWalk are move-only claims whose destructors clear the flag
 * their start method set.
 */
#include "web/dhcp6_view.hpp"

#include <utility>

namespace mapper::web {

Dhcp6View::Dhcp6View(Registry& clients, Dhcp6Weigher weigher)
    : clients_(clients), weigher_(std::move(weigher)) {}

std::shared_ptr<const Dhcp6Snapshot> Dhcp6View::snapshot() {
  {
    std::lock_guard lock(mutex_);
    if (current_->generation == clients_.generation()) return current_;
  }
  std::lock_guard building(build_);
  // Made by the view this one waited for, if nothing has been registered since.
  std::shared_ptr<const Dhcp6Snapshot> last;
  {
    std::lock_guard lock(mutex_);
    last = current_;
  }
  // Runs with mutex_ released, so kept pages and facts stay readable during a build; last keeps
  // the old snapshot alive.
  const Registry::Added added = clients_.addedSince(last->store, last->stored);
  if (added.generation == last->generation) return last;
  auto next = nextSnapshot(*last, added,
                           [this](const payload& client) { return weigher_.rowBytes(client); });
  std::lock_guard lock(mutex_);
  current_ = next;
  return next;
}

std::shared_ptr<const std::string> Dhcp6View::kept(const Dhcp6Snapshot& snapshot) const {
  std::lock_guard lock(mutex_);
  return kept_.generation == snapshot.generation ? kept_.body : nullptr;
}

std::shared_ptr<const Dhcp6View::FileFacts> Dhcp6View::fileFacts(
    const Dhcp6Snapshot& snapshot) const {
  std::lock_guard lock(mutex_);
  return found_.generation == snapshot.generation ? found_.facts : nullptr;
}

void Dhcp6View::keepFileFacts(const Dhcp6Snapshot& snapshot,
                              std::shared_ptr<const FileFacts> facts) {
  std::lock_guard lock(mutex_);
  if (!found_.facts || found_.generation < snapshot.generation)
    found_ = {snapshot.generation, std::move(facts)};
}

std::optional<Dhcp6View::FactsWalk> Dhcp6View::startFactsWalk() {
  std::lock_guard lock(mutex_);
  if (walking_) return std::nullopt;
  walking_ = true;
  return FactsWalk(*this);
}

Dhcp6View::FactsWalk::FactsWalk(FactsWalk&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)) {}

Dhcp6View::FactsWalk::~FactsWalk() {
  // The temporary emptied by the move in startFactsWalk is destroyed while mutex_ is still held,
  // so locking before this check would deadlock, and clearing walking_ would end the claim early.
  if (view_ == nullptr) return;
  std::lock_guard lock(view_->mutex_);
  view_->walking_ = false;
}

std::optional<Dhcp6View::Render> Dhcp6View::startRender(const Dhcp6Snapshot& snapshot) {
  if (weigher_.frameBytes() + snapshot.rowBytes > kKeptMax) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Pages are handed out only under the lock, so a count above one means a sender has it.
  const bool olderSent = kept_.body && kept_.body.use_count() > 1;
  // With generation 5 kept, a snapshot of 4 or 5 gets no claim; 6 does once no render runs and no
  // sender holds the page.
  if (rendering_ || olderSent || (kept_.body && kept_.generation >= snapshot.generation))
    return std::nullopt;
  rendering_ = true;
  return Render(*this, snapshot.generation);
}

Dhcp6View::Render::Render(Render&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)), generation_(other.generation_) {}

Dhcp6View::Render::~Render() {
  if (view_ == nullptr) return;
  std::lock_guard lock(view_->mutex_);
  view_->rendering_ = false;
}

void Dhcp6View::Render::keep(std::shared_ptr<const std::string> body) {
  std::lock_guard lock(view_->mutex_);
  Kept& kept = view_->kept_;
  if (body && (!kept.body || kept.generation < generation_)) kept = {generation_, std::move(body)};
}

}  // namespace mapper::web
