/*
 * Runs registered callbacks in order of registration and lets them add, remove or notify again
 * while a pass is under way. Removal then only marks the entry, so the indexes of running loops
 * keep their meaning. Marked entries are erased once the outermost pass ends, which dispatchDepth_
 * tracks across nested calls.
 */
#include "velmor_providers/change_notifier.hpp"

#include <algorithm>

namespace velmor::providers {

ChangeNotifier::~ChangeNotifier() = default;

ChangeNotifier::ListenerId ChangeNotifier::addListener(std::function<void()> listener) {
  const ListenerId id = nextId_++;
  listeners_.push_back({id, std::make_shared<std::function<void()>>(std::move(listener))});
  return id;
}

bool ChangeNotifier::removeListener(ListenerId id) noexcept {
  for (auto& registration : listeners_) {
    if (registration.id == id && !registration.removed) {
      registration.removed = true;
      needsCompact_ = true;
      if (dispatchDepth_ == 0) compact();
      return true;
    }
  }
  return false;
}

bool ChangeNotifier::hasListeners() const noexcept {
  return std::any_of(listeners_.begin(), listeners_.end(), [](const Registration& r) { return !r.removed; });
}

void ChangeNotifier::notifyListeners() {
  // Ids grow with registration: those above `last` were added during this dispatch.
  const ListenerId last = nextId_ - 1;
  ++dispatchDepth_;
  // A destructor does this so that the depth also drops when a listener throws; otherwise later
  // removals would be marked but not erased.
  struct Leave {
    ChangeNotifier& self;
    ~Leave() {
      if (--self.dispatchDepth_ == 0 && self.needsCompact_) self.compact();
    }
  } leave{*this};
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i].id > last) break;
    if (listeners_[i].removed) continue;
    auto run = listeners_[i].run;  // the vector may grow while it runs
    (*run)();
  }
}

void ChangeNotifier::compact() noexcept {
  std::erase_if(listeners_, [](const Registration& r) { return r.removed; });
  needsCompact_ = false;
}

}  // namespace velmor::providers
