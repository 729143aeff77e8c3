/*
 * Caches one entry per provider object, builds it when a read finds it stale, and records an edge
 * for each provider it watches while building. A changed value calls the entry's listeners, then
 * marks its dependents stale and queues them. The flush loop rebuilds queued entries that are
 * watched, shallowest first. An auto-dispose entry that loses its last watcher and keep-alive link
 * is dropped by a task posted to the executor, so a new watcher in the same task can still save
 * it.
 */
#include "velmor_providers/providers.hpp"

#include <algorithm>

namespace velmor::providers {

// The polymorphic types' destructors are their key functions: their vtables are compiled here
// only, not in every object that makes a provider or throws.
ProviderException::~ProviderException() = default;
ProviderBase::~ProviderBase() = default;
detail::Entry::~Entry() = default;

// Moving listener_ out first makes a second close a no-op. The removed mark must be set before
// listenerClosed, which erases marked listeners and lowers the count by one.
void Subscription::close() noexcept {
  auto listener = std::move(listener_);
  if (!listener || listener->removed) return;
  listener->removed = true;
  if (auto entry = entry_.lock()) entry->container->listenerClosed(*entry);
  entry_.reset();
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    close();
    entry_ = std::move(other.entry_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

// Resetting entry_ ensures that one link lowers the count once, however often it is closed.
void KeepAliveLink::close() noexcept {
  if (auto entry = entry_.lock()) entry->container->keepAliveClosed(*entry);
  entry_.reset();
}

KeepAliveLink& KeepAliveLink::operator=(KeepAliveLink&& other) noexcept {
  if (this != &other) {
    close();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

KeepAliveLink Ref::keepAlive() {
  ++entry_.keepAliveLinks;
  return KeepAliveLink(container_.entries_.at(entry_.provider));
}

// The dependency is brought up to date first, so a cycle throws before any edge exists. The
// dependent owns the edge and the dependency holds a bare pointer to it, which must be erased
// before the edge is freed. Depth stays above everything watched: watching entries of depth 0 and
// 1 gives 2.
detail::Entry& Ref::dependOn(const ProviderBase& provider, std::function<bool()> changed) {
  auto& dependency = container_.fresh(provider);
  auto edge = std::make_shared<detail::Edge>(detail::Edge{&entry_, &dependency, std::move(changed)});
  dependency.dependents.push_back(edge.get());
  entry_.dependencies.push_back(std::move(edge));
  entry_.depth = std::max(entry_.depth, dependency.depth + 1);
  return dependency;
}

ProviderContainer::ProviderContainer(async::Executor& executor, std::vector<Override> overrides) : executor_(executor) {
  for (auto& item : overrides) {
    // Copied before the item is moved from. With two overrides of one provider, the later wins.
    const auto* provider = item.provider;
    overrides_.insert_or_assign(provider, std::move(item));
  }
}

ProviderContainer::~ProviderContainer() {
  // From here fresh() throws and maybeDispose() does nothing, so disposers can neither build
  // entries nor post tasks.
  destroying_ = true;
  // Dependents first: the deepest entries go before what they watch.
  std::vector<detail::Entry*> order;
  order.reserve(entries_.size());
  for (auto& [provider, entry] : entries_) order.push_back(entry.get());
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->depth > b->depth; });
  for (auto* entry : order) {
    *entry->alive = false;
    entry->disposed = true;
    for (auto& callback : entry->disposers) callback();
    entry->disposers.clear();
  }
  entries_.clear();
}

detail::Entry& ProviderContainer::entryFor(const ProviderBase& provider) {
  auto found = entries_.find(&provider);
  if (found != entries_.end()) return *found->second;
  auto override = overrides_.find(&provider);
  auto entry = override != overrides_.end() ? override->second.makeEntry() : provider.makeEntry();
  entry->container = this;
  auto& stored = *entries_.emplace(&provider, std::move(entry)).first->second;
  return stored;
}

detail::Entry& ProviderContainer::fresh(const ProviderBase& provider) {
  if (destroying_) throw ProviderException("the container is disposed");
  auto& entry = entryFor(provider);
  // Must come before the stale test: build() clears that flag before it runs the provider, so a
  // cycle would otherwise be handed the unfinished value.
  if (entry.building) throw ProviderException("provider cycle at " + provider.describe());
  if (entry.stale) {
    build(entry);
    // A value nobody watches yet: gone at the end of this task unless something takes it up.
    maybeDispose(entry);
  }
  return entry;
}

// Cleanup of the previous build runs before the new one starts. Old tokens share the old flag and
// go dead, while the new build gets a flag of its own. Depth restarts at 0 and is raised by
// dependOn as the provider watches others.
void ProviderContainer::build(detail::Entry& entry) {
  auto oldDependencies = std::move(entry.dependencies);
  entry.dependencies.clear();
  auto disposers = std::move(entry.disposers);
  entry.disposers.clear();
  for (auto& callback : disposers) callback();
  *entry.alive = false;
  entry.alive = std::make_shared<bool>(true);
  entry.depth = 0;
  entry.building = true;
  entry.stale = false;
  bool valueChanged = false;
  auto hadFailure = entry.failure != nullptr;
  entry.failure = nullptr;
  Ref ref(*this, entry);
  try {
    valueChanged = entry.rebuild(ref);
  } catch (...) {
    // A failure is stored rather than thrown from here, and counts as a change so that dependents
    // rebuild too.
    entry.failure = std::current_exception();
    valueChanged = true;
  }
  // Dependents saw the failure, so they must rebuild even when the recovered value equals the last
  // good one.
  if (hadFailure && !entry.failure) valueChanged = true;
  entry.building = false;
  ++entry.builds;
  // The new build has taken up what it still watches; the old edges go now.
  for (auto& edge : oldDependencies) {
    auto& dependents = edge->dependency->dependents;
    std::erase(dependents, edge.get());
    maybeDispose(*edge->dependency);
  }
  // The first build has no earlier value to differ from, so it notifies nobody.
  if (valueChanged && entry.builds > 1) changed(entry);
}

// Works on copies, since a callback may subscribe or close and so alter the lists. Listeners hear
// nothing of a failure, while dependents are all queued without asking their filter. Otherwise a
// filter can stop the change: with v % 2, going from 0 to 2 queues nothing.
void ProviderContainer::changed(detail::Entry& entry) {
  auto listeners = entry.listeners;
  for (auto& listener : listeners) {
    if (!listener->removed && !entry.failure) listener->onChange();
  }
  auto dependents = entry.dependents;
  for (auto* edge : dependents) {
    if (!edge->changed || entry.failure || edge->changed()) schedule(*edge->dependent);
  }
  flush();
}

// Sorted by depth, then by arrival. An entry already queued keeps its place, so several changes
// before its turn cost one rebuild.
void ProviderContainer::schedule(detail::Entry& entry) {
  entry.stale = true;
  if (pendingOrder_.contains(&entry)) return;
  const auto order = nextOrder_++;
  pendingOrder_.emplace(&entry, order);
  pending_.emplace(std::pair{entry.depth, order}, &entry);
}

void ProviderContainer::flush() {
  // A build inside the loop can end up here again; what it queued is picked up by the outer loop.
  if (flushing_) return;
  flushing_ = true;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{flushing_};
  while (!pending_.empty()) {
    auto* entry = pending_.begin()->second;
    // Taken out of both containers before building, so a change during the build can queue it
    // again.
    pending_.erase(pending_.begin());
    pendingOrder_.erase(entry);
    // Unwatched entries rebuild on their next read.
    if (entry->stale && entry->watched()) build(*entry);
  }
}

void ProviderContainer::maybeDispose(detail::Entry& entry) {
  if (destroying_ || !entry.provider->autoDispose() || entry.watched() || entry.keepAliveLinks > 0) return;
  // One posted task is enough, as it checks the conditions again when it runs.
  if (entry.disposalPosted) return;
  entry.disposalPosted = true;
  std::weak_ptr<detail::Entry> weak = entries_.at(entry.provider);
  executor_.post([this, weak] {
    auto locked = weak.lock();
    // The container owns its entries, so a task that outlives it stops here before touching
    // `this`.
    if (!locked) return;
    locked->disposalPosted = false;
    if (locked->disposed || locked->watched() || locked->keepAliveLinks > 0) return;
    dispose(*locked);
  });
}

void ProviderContainer::dispose(detail::Entry& entry) {
  auto self = entries_.at(entry.provider);  // keeps the entry while its edges go
  entry.disposed = true;
  *entry.alive = false;
  if (auto found = pendingOrder_.find(&entry); found != pendingOrder_.end()) {
    pending_.erase({entry.depth, found->second});
    pendingOrder_.erase(found);
  }
  auto disposers = std::move(entry.disposers);
  entry.disposers.clear();
  for (auto& callback : disposers) callback();
  auto dependencies = std::move(entry.dependencies);
  entry.dependencies.clear();
  entries_.erase(entry.provider);
  if (onEntryDisposed) onEntryDisposed(entry.provider->describe());
  // Dependencies are released one level per task: dropping this entry may post the disposal of
  // those it alone was watching.
  for (auto& edge : dependencies) {
    std::erase(edge->dependency->dependents, edge.get());
    maybeDispose(*edge->dependency);
  }
}

// False means there was no entry to invalidate. A watched entry is rebuilt by the flush, an
// unwatched one stays stale until it is read.
bool ProviderContainer::invalidate(const ProviderBase& provider) {
  auto found = entries_.find(&provider);
  if (found == entries_.end()) return false;
  auto& entry = *found->second;
  if (entry.building) throw ProviderException("a provider cannot be invalidated while it builds");
  schedule(entry);
  flush();
  return true;
}

std::size_t ProviderContainer::invalidateFamily(const void* family) {
  std::size_t count = 0;
  std::vector<detail::Entry*> members;
  for (auto& [provider, entry] : entries_) {
    if (provider->family() == family) members.push_back(entry.get());
  }
  // All members are queued before the flush, so they rebuild in depth order. The count includes
  // unwatched members, which are only marked.
  for (auto* entry : members) {
    schedule(*entry);
    ++count;
  }
  flush();
  return count;
}

Subscription ProviderContainer::addListener(detail::Entry& entry, std::shared_ptr<detail::Listener> listener) {
  entry.listeners.push_back(listener);
  ++entry.liveListeners;
  return Subscription(entries_.at(entry.provider), std::move(listener));
}

void ProviderContainer::listenerClosed(detail::Entry& entry) {
  std::erase_if(entry.listeners, [](const auto& l) { return l->removed; });
  --entry.liveListeners;
  maybeDispose(entry);
}

void ProviderContainer::keepAliveClosed(detail::Entry& entry) {
  if (entry.keepAliveLinks > 0) --entry.keepAliveLinks;
  maybeDispose(entry);
}

std::size_t ProviderContainer::buildCount(const ProviderBase& provider) const {
  auto found = entries_.find(&provider);
  return found == entries_.end() ? 0 : found->second->builds;
}

std::vector<std::string> ProviderContainer::describeEntries() const {
  std::vector<std::string> out;
  for (const auto& [provider, entry] : entries_) out.push_back(provider->describe());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmor::providers
