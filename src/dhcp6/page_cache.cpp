/*
 * Shares one snapshot, one kept page and one set of row marks among concurrent views, each tagged
 * with the registry generation it belongs to. mutex_ guards these and the two flags for short
 * steps, while build_ is held through the making of a snapshot and is taken first. MarksWalk and
 * Render stand for the flags: the start functions set one, and the token's destructor clears it.
 */
#include "dhcp6/page_cache.hpp"

#include <utility>

namespace mapper::dhcp6 {

PageCache::PageCache(registry::Registry& clients, RegistrationCost cost)
    : clients_(clients), cost_(std::move(cost)) {}

std::shared_ptr<const Dhcp6Snapshot> PageCache::snapshot() {
  {
    std::lock_guard lock(mutex_);
    if (current_->generation == clients_.generation()) return current_;
  }
  // If generation 7 is current and the registry is at 9, the first view here builds 9; one that
  // waited then finds 9 as last and returns it.
  std::lock_guard building(build_);
  // Made by the view this one waited for, if nothing has been registered since.
  std::shared_ptr<const Dhcp6Snapshot> last;
  {
    std::lock_guard lock(mutex_);
    last = current_;
  }
  const registry::Registry::Added added = clients_.addedSince(last->store, last->stored);
  if (added.generation == last->generation) return last;
  auto next = nextSnapshot(
      *last, added, [this](const registry::payload& client) { return cost_.rowBytes(client); });
  std::lock_guard lock(mutex_);
  current_ = next;
  return next;
}

std::shared_ptr<const std::string> PageCache::cachedPage(const Dhcp6Snapshot& snapshot) const {
  std::lock_guard lock(mutex_);
  return cached_.generation == snapshot.generation ? cached_.body : nullptr;
}

std::shared_ptr<const PageCache::RowMarks> PageCache::rowMarks(
    const Dhcp6Snapshot& snapshot) const {
  std::lock_guard lock(mutex_);
  return marks_.generation == snapshot.generation ? marks_.marks : nullptr;
}

void PageCache::keepRowMarks(const Dhcp6Snapshot& snapshot, std::shared_ptr<const RowMarks> marks) {
  std::lock_guard lock(mutex_);
  // Generation 0 is also the empty default, so the null test lets its marks in. A walk that ends
  // late cannot replace newer marks.
  if (!marks_.marks || marks_.generation < snapshot.generation)
    marks_ = {snapshot.generation, std::move(marks)};
}

std::optional<PageCache::MarksWalk> PageCache::startMarksWalk() {
  std::lock_guard lock(mutex_);
  if (walking_) return std::nullopt;
  walking_ = true;
  return MarksWalk(*this);
}

PageCache::MarksWalk::MarksWalk(MarksWalk&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)) {}

PageCache::MarksWalk::~MarksWalk() {
  // A moved-from token must return before locking: the start function's temporary dies while
  // mutex_ is still held there, and locking again would deadlock.
  if (cache_ == nullptr) return;
  std::lock_guard lock(cache_->mutex_);
  cache_->walking_ = false;
}

std::optional<PageCache::Render> PageCache::startRender(const Dhcp6Snapshot& snapshot) {
  if (cost_.frameBytes() + snapshot.rowBytes > kCachedPageMax) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Pages are handed out only under the lock, so a count above one means a sender has it.
  const bool olderSent = cached_.body && cached_.body.use_count() > 1;
  // A page of the same or a later generation is not rendered again.
  if (rendering_ || olderSent || (cached_.body && cached_.generation >= snapshot.generation))
    return std::nullopt;
  rendering_ = true;
  return Render(*this, snapshot.generation);
}

PageCache::Render::Render(Render&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), generation_(other.generation_) {}

PageCache::Render::~Render() {
  if (cache_ == nullptr) return;
  std::lock_guard lock(cache_->mutex_);
  cache_->rendering_ = false;
}

void PageCache::Render::keep(std::shared_ptr<const std::string> body) {
  std::lock_guard lock(cache_->mutex_);
  CachedPage& cached = cache_->cached_;
  // A null body, from a page that outgrew the limit, leaves the kept one in place.
  if (body && (!cached.body || cached.generation < generation_))
    cached = {generation_, std::move(body)};
}

}  // namespace mapper::dhcp6
