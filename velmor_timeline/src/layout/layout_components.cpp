#include <velmor_timeline/layout/layout_components.hpp>

#include <velmor_timeline/layout/layout_exception.hpp>

#include <algorithm>
#include <set>

namespace velmor::timeline::layout {
namespace {

std::vector<LayoutDerivedAttachment> resolveGroup(const LayoutGroupResolver& resolver, const TimelineQuery& query,
                                                  const LayoutBodyId& owner, const LayoutScene& scene) {
  const LayoutOwnerExtent extent{query.absoluteStart(owner.source()), query.absoluteEnd(owner.source())};
  std::vector<LayoutDerivedAttachment> group = resolver(query, owner, extent, scene);
  for (const LayoutDerivedAttachment& a : group) {
    const LayoutBodyId& id = a.body.id();
    if (!id.isDerived() || id.source() != owner.source()) {
      throw LayoutStructuralError("component identity does not match its registered occurrence");
    }
  }
  return group;
}

LayoutExternalDependencies resolveDependencies(const LayoutDependencyResolver& resolver, const TimelineQuery& query,
                                               const std::vector<LayoutBodyId>& owners) {
  LayoutExternalDependencies map;
  for (const LayoutBodyId& owner : owners) map.emplace_back(owner, resolver(query, owner));
  return map;
}

}  // namespace

TimelineLayoutComponents TimelineLayoutComponents::build(LayoutDependencyResolver dependencyResolver,
                                                         std::span<const LayoutBodyId> owners,
                                                         LayoutGroupResolver groupResolver,
                                                         const TimelineLayoutSceneProjection& projection) {
  const std::vector<LayoutBodyId> list(owners.begin(), owners.end());
  const TimelineQuery& query = projection.version()->sharedQuery();
  const LayoutComponentDependencies dependencies =
      LayoutComponentDependencies::empty(projection.version())
          .subscribe(list, resolveDependencies(dependencyResolver, query, list), {});
  PersistentLayoutMap<LayoutBodyId, BodyList> bodiesByOwner;
  std::vector<LayoutDerivedAttachment> all;
  for (const LayoutBodyId& owner : list) {
    std::vector<LayoutDerivedAttachment> group = resolveGroup(groupResolver, query, owner, projection.scene());
    auto ids = std::make_shared<std::vector<LayoutBodyId>>();
    for (LayoutDerivedAttachment& a : group) {
      ids->push_back(a.body.id());
      all.push_back(std::move(a));
    }
    bodiesByOwner = bodiesByOwner.updated(owner, std::move(ids));
  }
  LayoutAppearanceProjection appearance = kTimelineLayoutAppearanceComposer.project(all, projection.scene());
  return TimelineLayoutComponents(
      std::make_shared<const Data>(Data{projection, std::move(appearance), dependencies, std::move(bodiesByOwner),
                                        std::move(groupResolver), std::move(dependencyResolver)}));
}

TimelineLayoutComponents TimelineLayoutComponents::advance(const TimelineLayoutSceneProjection& projection,
                                                           const TimelineLayoutUpdate& update,
                                                           std::span<const LayoutBodyId> expanded,
                                                           std::span<const LayoutBodyId> invalidated) const {
  if (update.previous() != version() || projection.version() != update.next()) {
    throw LayoutStructuralError("component update requires exact Kernel and semantic versions");
  }
  const std::set<LayoutBodyId> expandedSet(expanded.begin(), expanded.end());
  auto [affected, working] = data_->dependencies.advance(update);

  std::vector<LayoutBodyId> touched;
  std::set<LayoutBodyId> seen;
  const auto touch = [&](const LayoutBodyId& id) {
    if (seen.insert(id).second) touched.push_back(id);
  };
  for (const LayoutBodyId& id : affected) touch(id);
  for (const LayoutBodyId& id : expanded) touch(id);
  for (const LayoutBodyId& id : invalidated) {
    if (!working.contains(id) && !expandedSet.contains(id)) {
      throw LayoutStructuralError("invalidated component owner is not expanded");
    }
    touch(id);
  }

  const TimelineQuery& query = update.next()->sharedQuery();
  std::vector<LayoutBodyId> detached;
  std::vector<LayoutBodyId> live;
  for (const LayoutBodyId& id : touched) (query.ownerOf(id.source()) ? live : detached).push_back(id);
  std::vector<LayoutBodyId> retained;
  std::vector<LayoutBodyId> added;
  for (const LayoutBodyId& id : live) (working.contains(id) ? retained : added).push_back(id);
  working = working.rebindExternal(resolveDependencies(data_->dependencyResolver, query, retained));
  working = working.subscribe(added, resolveDependencies(data_->dependencyResolver, query, added), {});

  PersistentLayoutMap<LayoutBodyId, BodyList> bodiesByOwner = data_->bodiesByOwner;
  std::vector<LayoutBodyId> removedBodies;
  for (const LayoutBodyId& id : touched) {
    if (const BodyList* old = bodiesByOwner.find(id)) {
      removedBodies.insert(removedBodies.end(), (*old)->begin(), (*old)->end());
      bodiesByOwner = bodiesByOwner.removed(id);
    }
  }
  std::vector<LayoutDerivedAttachment> attachments;
  for (const LayoutBodyId& id : live) {
    std::vector<LayoutDerivedAttachment> group = resolveGroup(data_->groupResolver, query, id, projection.scene());
    auto ids = std::make_shared<std::vector<LayoutBodyId>>();
    for (LayoutDerivedAttachment& a : group) {
      ids->push_back(a.body.id());
      attachments.push_back(std::move(a));
    }
    bodiesByOwner = bodiesByOwner.updated(id, std::move(ids));
  }
  working = working.subscribe({}, {}, detached);
  LayoutAppearanceProjection appearance = data_->appearance.advance(projection.scene(), attachments, removedBodies);
  return TimelineLayoutComponents(
      std::make_shared<const Data>(Data{projection, std::move(appearance), std::move(working), std::move(bodiesByOwner),
                                        data_->groupResolver, data_->dependencyResolver}));
}

const std::vector<LayoutBodyId>& TimelineLayoutComponents::componentBodies(const LayoutBodyId& owner) const {
  static const std::vector<LayoutBodyId> none;
  const BodyList* found = data_->bodiesByOwner.find(owner);
  return found != nullptr ? **found : none;
}

std::vector<LayoutBodyId> TimelineLayoutComponents::expandedOwners() const {
  std::vector<LayoutBodyId> owners;
  for (const auto& entry : data_->bodiesByOwner) owners.push_back(entry.key);
  return owners;
}

}  // namespace velmor::timeline::layout
