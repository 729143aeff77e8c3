/*
 * Keeps solved layouts for kernel versions and moves between them on edits, undo and redo. Three
 * maps share the work: layouts by kernel, policy and scene root, transitions between two layouts
 * with their changed bodies and domain shifts, and the published state of each kernel version. A
 * first build fills them, apply then solves adjacent steps, and moveHistory replays retained
 * transitions without solving. An edit is prepared in a scratch engine; the kernel must reach the
 * prepared version before publish merges the scratch maps into the real engine.
 */
#include <velmor_timeline/layout/layout_engine.hpp>

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_incremental_solver.hpp>
#include <velmor_timeline/layout/layout_solver.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {
namespace {

// The seed is shifted as well as added, so the order of the inputs matters. A transition and its
// reverse, which hold the same two pointers, therefore tend to land on different hashes.
std::size_t mixHash(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::vector<std::pair<LayoutBodyId, LayoutPlacementRef>> projectedEntries(const LayoutVersion& layout) {
  std::vector<std::pair<LayoutBodyId, LayoutPlacementRef>> entries;
  entries.reserve(static_cast<std::size_t>(layout.localPlacementCount()));
  layout.placements().forEach(
      [&](const LayoutBodyId& id, const LayoutPlacementRef& placement) { entries.emplace_back(id, placement); });
  return entries;
}

}  // namespace

LayoutApplyResult::LayoutApplyResult(LayoutVersion layout, std::vector<LayoutBodyId> changedBodies,
                                     std::vector<LayoutDomainShift> domainShifts)
    : layout_(std::move(layout)),
      changedBodies_(std::move(changedBodies)),
      domainShifts_(std::make_shared<const std::vector<LayoutDomainShift>>(std::move(domainShifts))) {}

// Takes lists that are already shared, so a result can hand out the same lists a retained
// transition holds, without copying them.
LayoutApplyResult::LayoutApplyResult(LayoutVersion layout, LayoutChangedBodyList changedBodies,
                                     LayoutDomainShiftList domainShifts)
    : layout_(std::move(layout)), changedBodies_(std::move(changedBodies)), domainShifts_(std::move(domainShifts)) {}

// Lists the bodies that were added, removed or placed differently between two layouts. Without a
// previous layout, each placed body counts as changed.
std::vector<LayoutBodyId> layoutChangedPlacements(const LayoutVersion* previous, const LayoutVersion& layout) {
  const auto now = projectedEntries(layout);
  std::vector<LayoutBodyId> changed;
  if (previous == nullptr) {
    changed.reserve(now.size());
    for (const auto& [id, placement] : now) changed.push_back(id);
    return changed;
  }
  // For identical layouts the first walk is reused in place of a second one, and the merge then
  // finds equal placement references throughout.
  const auto then = previous->isIdenticalTo(layout) ? now : projectedEntries(*previous);
  // Both walks are ascending: merge them.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < then.size() || j < now.size()) {
    // With A and C before and B and C now, A is reported as removed, B as added, and C is
    // compared. A side that has run out is tested first, so its index is not read past the end.
    if (j == now.size() || (i < then.size() && then[i].first < now[j].first)) {
      changed.push_back(then[i++].first);
    } else if (i == then.size() || now[j].first < then[i].first) {
      changed.push_back(now[j++].first);
    } else {
      // Equal references settle the question cheaply; the values are compared only when the
      // references differ, so a placement that was rebuilt with equal content is not reported.
      if (then[i].second != now[j].second && !(*then[i].second == *now[j].second)) changed.push_back(now[j].first);
      ++i;
      ++j;
    }
  }
  return changed;
}

namespace detail {

// Each mode passes the kernel version on to a different solver entry. The automatic mode, like a
// value outside the enum, ends at the general solve call after the switch.
IncrementalLayoutResult reflowLayout(LayoutReflowMode mode, LayoutKernelVersion kernel, const LayoutPolicy& policy,
                                     const LayoutVersion& previous, const LayoutScene& scene) {
  switch (mode) {
    case LayoutReflowMode::incremental:
      return kTimelineIncrementalLayoutSolver.reflow(std::move(kernel), policy, previous, scene);
    case LayoutReflowMode::full:
      return kTimelineIncrementalLayoutSolver.solveAfresh(std::move(kernel), policy, previous, scene);
    case LayoutReflowMode::automatic:
      break;
  }
  return kTimelineIncrementalLayoutSolver.solve(std::move(kernel), policy, previous, scene);
}

}  // namespace detail

std::size_t TimelineLayoutEngine::RootHash::operator()(const RootKey& k) const noexcept {
  return mixHash(mixHash(std::hash<const void*>{}(k.kernel), k.policy), k.scene);
}

std::size_t TimelineLayoutEngine::TransitionHash::operator()(const TransitionKey& k) const noexcept {
  return mixHash(std::hash<const void*>{}(k.from), std::hash<const void*>{}(k.to));
}

// The key uses the kernel version's address. Entries in layoutsByRoot_ hold the layout and with it
// the kernel version, so the address cannot be reused by another version while the entry exists.
TimelineLayoutEngine::RootKey TimelineLayoutEngine::rootOf(const LayoutVersion& layout) noexcept {
  return RootKey{layout.kernel().get(), layout.policy().identity().serial(), layout.scene().stamp().serial()};
}

TimelineLayoutEngine::TransitionKey TimelineLayoutEngine::transitionOf(const LayoutVersion& from,
                                                                       const LayoutVersion& to) noexcept {
  return TransitionKey{from.identity(), to.identity()};
}

void TimelineLayoutEngine::checkKernel(const TimelineKernel& kernel) const {
  if (&kernel != kernel_) throw StateFailure("layout engine belongs to another TimelineKernel");
}

// Looks up the published state of the kernel's current version and remembers the answer until that
// version changes. A missing state is remembered too, so whoever publishes for the current version
// must refresh the memo, as select does. The returned pointer refers to the memo and is valid
// until the memo is next written.
const TimelineLayoutEngine::PublishedState* TimelineLayoutEngine::currentState() {
  const TimelineVersionRef& version = kernel_->current();
  if (version != memoVersion_) {
    memoVersion_ = version;
    const auto found = publishedStates_.find(version.get());
    memoState_ = found != publishedStates_.end() ? std::optional<PublishedState>(found->second) : std::nullopt;
  }
  return memoState_ ? &*memoState_ : nullptr;
}

std::optional<LayoutVersion> TimelineLayoutEngine::current() {
  const PublishedState* state = currentState();
  return state ? std::optional<LayoutVersion>(state->layout) : std::nullopt;
}

TimelineLayoutComponentsRef TimelineLayoutEngine::currentComponents() {
  const PublishedState* state = currentState();
  return state ? state->components : std::nullopt;
}

// Returns a pointer into the map entry, which a later select for the same kernel version
// overwrites. Callers that go on to publish copy the layout first.
const LayoutVersion* TimelineLayoutEngine::versionFor(const TimelineVersionRef& version) const {
  if (!version) return nullptr;
  const auto found = publishedStates_.find(version.get());
  return found != publishedStates_.end() ? &found->second.layout : nullptr;
}

// Makes a layout the published one for its kernel version. A null components pointer keeps the
// components already stored there, while a pointer to an empty reference clears them.
void TimelineLayoutEngine::select(const LayoutVersion& layout, const TimelineLayoutComponentsRef* components) {
  const TimelineVersion* version = layout.kernel().get();
  TimelineLayoutComponentsRef kept;
  if (components != nullptr) {
    kept = *components;
  } else if (const auto found = publishedStates_.find(version); found != publishedStates_.end()) {
    kept = found->second.components;
  }
  PublishedState state{layout, std::move(kept)};
  publishedStates_.insert_or_assign(version, state);
  // Needed because currentState looks again only when the version changes; without this, a layout
  // replaced on the current version would stay hidden behind the old memo.
  if (kernel_->current().get() == version) {
    memoVersion_ = layout.kernel();
    memoState_ = std::move(state);
  }
}

// Records a newly solved layout: it is stored by root, selected as published, and linked to the
// previous layout in both directions so that undo and redo find their transition.
LayoutApplyResult TimelineLayoutEngine::remember(const LayoutVersion& layout, LayoutChangedBodyList changed,
                                                 const LayoutVersion* previous,
                                                 std::vector<LayoutDomainShift> domainShifts) {
  LayoutChangedBodyList list = std::move(changed);
  auto shifts = std::make_shared<const std::vector<LayoutDomainShift>>(std::move(domainShifts));
  layoutsByRoot_.insert_or_assign(rootOf(layout), layout);
  select(layout, nullptr);
  // The previous pointer must refer to a copy held by the caller. When both layouts belong to the
  // same kernel version, as in a rebuild, the select above has already replaced the map entry.
  if (previous != nullptr) {
    const LayoutVersion from = *previous;
    std::vector<LayoutDomainShift> inverse;
    inverse.reserve(shifts->size());
    // A shift of 40 on the way forward becomes -40 on the way back. The changed bodies need no
    // such reversal, since the bodies that differ are the same in either direction.
    for (const LayoutDomainShift& shift : *shifts) inverse.push_back(shift.inverse());
    transitions_.insert_or_assign(transitionOf(from, layout), Transition{from, layout, list, shifts});
    transitions_.insert_or_assign(
        transitionOf(layout, from),
        Transition{layout, from, list, std::make_shared<const std::vector<LayoutDomainShift>>(std::move(inverse))});
  }
  // The result shares the retained lists, so undo hands out the very list of the commit.
  return LayoutApplyResult(layout, std::move(list), std::move(shifts));
}

// Solves the whole scene without using an earlier result, then compares placements with the layout
// published for the update's previous version, if there is one. No domain shifts are passed on, so
// moved bodies show up in the changed list alone.
LayoutApplyResult TimelineLayoutEngine::publishFull(const LayoutPolicy& policy, const LayoutScene& scene,
                                                    const TimelineLayoutUpdate& update) {
  LayoutSolveMetrics metrics;
  const LayoutVersion layout = kTimelineLayoutSolver.solve(update.next(), &metrics, policy, scene);
  const LayoutVersion* found = versionFor(update.previous());
  // Copied before remember runs, because a rebuild has the same previous and next version and
  // would overwrite the entry found points to.
  const std::optional<LayoutVersion> previous = found ? std::optional<LayoutVersion>(*found) : std::nullopt;
  return remember(layout, LayoutChangedBodyList(layoutChangedPlacements(previous ? &*previous : nullptr, layout)),
                  previous ? &*previous : nullptr);
}

// Moves the layout one step. A root that was solved before is selected again with its retained
// transition; any other root must be a direct successor of the previous layout and is solved from
// it.
LayoutApplyResult TimelineLayoutEngine::apply(const LayoutPolicy& policy, const LayoutScene& scene,
                                              const TimelineLayoutUpdate& update) {
  const LayoutVersion* found = versionFor(update.previous());
  const std::optional<LayoutVersion> previous = found ? std::optional<LayoutVersion>(*found) : std::nullopt;
  const auto cached =
      layoutsByRoot_.find(RootKey{update.next().get(), policy.identity().serial(), scene.stamp().serial()});
  if (cached != layoutsByRoot_.end()) {
    const LayoutVersion layout = cached->second;
    std::optional<LayoutChangedBodyList> changed;
    LayoutDomainShiftList shifts;
    // Selecting the layout that is already published changes nothing, so the list is present but
    // empty. An unset list means that no transition links the two layouts, which is refused below.
    if (previous && previous->isIdenticalTo(layout)) {
      changed.emplace();
    } else if (previous) {
      if (const auto t = transitions_.find(transitionOf(*previous, layout)); t != transitions_.end()) {
        changed = t->second.changedBodies;
        shifts = t->second.domainShifts;
      }
    }
    if (!changed) throw StateFailure("cached layout root is not an adjacent retained transition");
    select(layout, nullptr);
    // An identical layout has no transition to take shifts from, so an empty list stands in and
    // the result does not carry a null pointer.
    if (!shifts) shifts = std::make_shared<const std::vector<LayoutDomainShift>>();
    return LayoutApplyResult(layout, std::move(*changed), std::move(shifts));
  }
  if (!previous) throw StateFailure("layout must be initialized before applying a delta");
  // The solver and the sharing below reuse data of the previous layout, which only describes the
  // new one if kernel, policy and scene are each one step on from it.
  if (update.isInitial() || update.previous() != previous->kernel() || !policy.isLocalSuccessorOf(previous->policy()) ||
      !scene.isDirectSuccessorOf(previous->scene())) {
    throw StateFailure("normal layout publication requires exact adjacent Kernel, policy and scene roots");
  }
  // With no stack changed, the new layout takes over the previous trees, placements and indexes
  // and differs just in its kernel, policy and scene roots. The changed list is empty for the same
  // reason.
  if (scene.changedStacks().isEmpty()) {
    const LayoutVersion layout(std::make_shared<const LayoutVersion::Data>(
        LayoutVersion::Data{update.next(), policy, scene, previous->domainTrees(), previous->storedLocalPlacements(),
                            previous->partitionBodies(), previous->rangeIndexes(), previous->laneReverseSupports(),
                            previous->topReverseSupports(), previous->placementFrames()}));
    return remember(layout, {}, &*previous);
  }
  // reflowLayout checks eligibility on either path.
  IncrementalLayoutResult solved = detail::reflowLayout(reflowMode_, update.next(), policy, *previous, scene);
  return remember(solved.layout, std::move(solved.changedBodies), &*previous, std::move(solved.domainShifts));
}

// Solves an edit without touching this engine's maps. The prepared update owns the scratch engine
// and its results until they are published, so dropping it leaves the published layouts as they
// were.
LayoutPreparedUpdate TimelineLayoutEngine::prepare(TimelineLayoutComponentsRef components, const LayoutPolicy& policy,
                                                   const LayoutScene& scene, const TimelineLayoutUpdate& update,
                                                   TimelineKernel* kernel, TimelineVersionRef kernelBase) {
  if (components && (components->version() != update.next() || !components->solvedScene().isIdenticalTo(scene))) {
    throw StateFailure("prepared components do not own the supplied scene");
  }
  const LayoutVersion* base = versionFor(update.previous());
  if (kernel == nullptr) kernel = kernel_;
  // The kernel base defaults to the update's previous version. It is what validateBase later
  // compares with the kernel's current version.
  if (!kernelBase) kernelBase = update.previous();
  if (base == nullptr || !kernelBase) throw StateFailure("layout preparation requires an exact published base");
  auto scratch = std::make_unique<TimelineLayoutEngine>(*kernel_);
  scratch->reflowMode_ = reflowMode_;
  // The scratch engine starts with the base alone, by root and by kernel version. Its apply needs
  // the published state to find the previous layout, and would refuse the update without it.
  scratch->layoutsByRoot_.insert_or_assign(rootOf(*base), *base);
  if (const auto state = publishedStates_.find(base->kernel().get()); state != publishedStates_.end()) {
    scratch->publishedStates_.insert_or_assign(state->first, state->second);
  }
  LayoutApplyResult result = scratch->apply(policy, scene, update);
  return LayoutPreparedUpdate(this, *base, std::move(scratch), std::move(result), std::move(components), kernel,
                              std::move(kernelBase));
}

// Steps the kernel and the layout together. The target layout and its transition are looked up
// first, so a missing one throws while the kernel still stands on its old version.
LayoutApplyResult TimelineLayoutEngine::moveHistory(bool undo) {
  const PublishedState* state = currentState();
  if (state == nullptr) throw StateFailure("current Kernel version has no published Layout root");
  const LayoutVersion current = state->layout;
  const TimelineVersionRef target = undo ? kernel_->undoVersion() : kernel_->redoVersion();
  if (!target) throw StateFailure(undo ? "nothing to undo" : "nothing to redo");
  const auto found = publishedStates_.find(target.get());
  // The transition lookup is tied to the layouts published now. A target that has a layout but no
  // retained link from the current one is refused as well.
  const auto transition = found != publishedStates_.end()
                              ? transitions_.find(transitionOf(current, found->second.layout))
                              : transitions_.end();
  if (transition == transitions_.end()) throw StateFailure("target Kernel version has no adjacent retained Layout");
  const PublishedState next = found->second;
  const Transition moved = transition->second;
  if (undo) {
    (void)kernel_->undo();
  } else {
    (void)kernel_->redo();
  }
  // The kernel now stands on the target, whose state is already known, so the memo is set directly
  // and the next currentState call needs no lookup.
  memoVersion_ = target;
  memoState_ = next;
  return LayoutApplyResult(next.layout, moved.changedBodies, moved.domainShifts);
}

// Accepted only while no state is published, since a full build makes no links to layouts that are
// already there.
LayoutApplyResult TimelineLayoutEngine::build(const LayoutPolicy& policy, const LayoutScene& scene,
                                              const TimelineVersionRef& version) {
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::initial(version);
  if (!publishedStates_.empty()) {
    throw StateFailure("full layout build is initialization-only; publish an adjacent delta");
  }
  return publishFull(policy, scene, update);
}

// Solves the current version again and replaces its layout. The caller supplies in noRoot the
// message for a missing state or a version that is not current.
LayoutApplyResult TimelineLayoutEngine::rebuild(const LayoutPolicy& policy, const LayoutScene& scene,
                                                const TimelineVersionRef& version, const char* noRoot) {
  const PublishedState* state = currentState();
  if (state == nullptr || version != kernel_->current()) throw StateFailure(noRoot);
  const TimelineLayoutUpdate update = TimelineLayoutUpdate::between(*kernel_, state->layout.kernel(), version);
  if (publishedStates_.empty()) throw StateFailure("layout must be initialized before rebuilding");
  LayoutApplyResult result = publishFull(policy, scene, update);
  // Retained transitions are keyed by layout identity, so those that led to the replaced layout no
  // longer match. New ones are made towards the undo and redo neighbours, or moveHistory would
  // refuse the step. A neighbour that does not exist or has no layout is skipped.
  for (const TimelineVersionRef& neighbour : {kernel_->undoVersion(), kernel_->redoVersion()}) {
    const LayoutVersion* retained = versionFor(neighbour);
    if (retained == nullptr) continue;
    const LayoutVersion q = *retained;
    (void)remember(result.layout(), LayoutChangedBodyList(layoutChangedPlacements(&q, result.layout())), &q);
  }
  return result;
}

// Attaches components to a layout that is already solved. Both must share the kernel version and
// scene, since prepareComponents later relies on that match.
void TimelineLayoutEngine::bindComponents(const LayoutVersion& layout, const TimelineLayoutComponents& components) {
  if (components.version() != layout.kernel() || !components.solvedScene().isIdenticalTo(layout.scene())) {
    throw StateFailure("component root does not match its layout version");
  }
  const TimelineLayoutComponentsRef bound = components;
  select(layout, &bound);
}

LayoutApplyResult TimelineLayoutEngine::buildComponents(TimelineKernel& kernel,
                                                        const TimelineLayoutComponents& components,
                                                        const LayoutPolicy& policy) {
  checkKernel(kernel);
  if (components.version() != kernel_->current()) {
    throw StateFailure("component build requires the current Kernel version");
  }
  // The build publishes the layout without components, so they have to be bound afterwards. The
  // rebuild variant follows the same order, where binding replaces the components that select had
  // kept.
  LayoutApplyResult result = build(policy, components.solvedScene(), components.version());
  bindComponents(result.layout(), components);
  return result;
}

LayoutApplyResult TimelineLayoutEngine::rebuildComponents(TimelineKernel& kernel,
                                                          const TimelineLayoutComponents& components,
                                                          const LayoutPolicy& policy) {
  checkKernel(kernel);
  LayoutApplyResult result = rebuild(policy, components.solvedScene(), components.version(),
                                     "component rebuild requires the current Kernel root");
  bindComponents(result.layout(), components);
  return result;
}

// Advances the published components by one update and prepares a layout from their new scene under
// the unchanged policy.
LayoutPreparedUpdate TimelineLayoutEngine::prepareComponents(std::span<const LayoutBodyId> expanded,
                                                             std::span<const LayoutBodyId> invalidated,
                                                             TimelineKernel& kernel,
                                                             const TimelineLayoutSceneProjection& projected,
                                                             const TimelineLayoutUpdate& update) {
  checkKernel(kernel);
  const PublishedState* state = currentState();
  // The layout, its components and the kernel must all stand on the update's previous version;
  // otherwise the advance would start from a different scene than the solver does. The null tests
  // come first because the later ones read the state.
  if (state == nullptr || !state->components || update.previous() != kernel_->current() ||
      !state->layout.scene().isIdenticalTo(state->components->solvedScene()) ||
      state->components->version() != state->layout.kernel() || state->components->version() != update.previous()) {
    throw StateFailure("component preparation requires the exact published component root");
  }
  const LayoutPolicy policy = state->layout.policy();
  const TimelineLayoutComponents advanced = state->components->advance(projected, update, expanded, invalidated);
  return prepare(advanced, policy, advanced.solvedScene(), update, &kernel, update.previous());
}

// Counterpart of prepareComponents for components the caller has advanced already, hence the extra
// test that they stand on the update's next version.
LayoutPreparedUpdate TimelineLayoutEngineInternals::prepareAdvancedComponents(TimelineLayoutEngine& engine,
                                                                              TimelineKernel& kernel,
                                                                              const TimelineLayoutComponents& advanced,
                                                                              const TimelineLayoutUpdate& update) {
  engine.checkKernel(kernel);
  const TimelineLayoutEngine::PublishedState* state = engine.currentState();
  if (state == nullptr || !state->components || update.previous() != engine.kernel_->current() ||
      !state->layout.scene().isIdenticalTo(state->components->solvedScene()) ||
      state->components->version() != state->layout.kernel() || state->components->version() != update.previous() ||
      advanced.version() != update.next()) {
    throw StateFailure("component preparation requires the exact published component root");
  }
  return engine.prepare(advanced, state->layout.policy(), advanced.solvedScene(), update, &kernel, update.previous());
}

LayoutApplyResult TimelineLayoutEngineInternals::build(TimelineLayoutEngine& engine, const LayoutPolicy& policy,
                                                       const LayoutScene& scene) {
  return engine.build(policy, scene, engine.kernel_->current());
}

LayoutApplyResult TimelineLayoutEngineInternals::rebuild(TimelineLayoutEngine& engine, const LayoutPolicy& policy,
                                                         const LayoutScene& scene) {
  return engine.rebuild(policy, scene, engine.kernel_->current(), "component rebuild requires the current Kernel root");
}

LayoutPreparedUpdate TimelineLayoutEngineInternals::prepare(TimelineLayoutEngine& engine, const LayoutPolicy& policy,
                                                            const LayoutScene& scene,
                                                            const TimelineLayoutUpdate& update) {
  // No components are given, and the null kernel and base make prepare fall back to the engine's
  // own kernel and the update's previous version.
  return engine.prepare(std::nullopt, policy, scene, update, nullptr, nullptr);
}

// The engine and kernel are held as plain pointers and must outlive the prepared update, whereas
// the scratch engine is owned by it.
LayoutPreparedUpdate::LayoutPreparedUpdate(TimelineLayoutEngine* engine, LayoutVersion base,
                                           std::unique_ptr<TimelineLayoutEngine> scratch, LayoutApplyResult result,
                                           TimelineLayoutComponentsRef components, TimelineKernel* kernel,
                                           TimelineVersionRef kernelBase)
    : engine_(engine),
      base_(std::move(base)),
      scratch_(std::move(scratch)),
      result_(std::move(result)),
      components_(std::move(components)),
      kernel_(kernel),
      kernelBase_(std::move(kernelBase)) {}

// Passes while the base layout is still the published one and the kernel stands either on the base
// or already on the prepared version. It can therefore be called before and after the kernel
// publishes; a third version in between makes the update stale.
void LayoutPreparedUpdate::validateBase() const {
  const LayoutVersion* published = closed_ ? nullptr : engine_->versionFor(kernelBase_);
  const TimelineVersionRef& current = kernel_->current();
  if (published == nullptr || !published->isIdenticalTo(base_) ||
      (current != kernelBase_ && current != result_.layout().kernel())) {
    throw StateFailure("prepared layout is closed or its base is stale");
  }
}

namespace {

// An edit published after an undo drops the kernel's redo branch, and nothing can reach its
// versions again; their layouts (and the kernel versions they hold) would otherwise live as long
// as the engine, each abandoned edit keeping every node it made. Each kernel version has at most
// one published state, so more states than versions means some are unreachable.
template <class Roots, class Transitions, class States>
void forgetUnreachableLayouts(const TimelineKernel& kernel, Roots& roots, Transitions& transitions, States& states) {
  // With three kernel versions and four states, at least one state has no version left and the
  // sweep runs. In the usual case the count alone ends the call, without building the set.
  if (states.size() <= kernel.versions().size()) return;
  std::unordered_set<const TimelineVersion*> held;
  held.reserve(kernel.versions().size());
  for (const TimelineVersionRef& version : kernel.versions()) held.insert(version.get());
  const auto unreachable = [&](const LayoutVersion& layout) { return !held.contains(layout.kernel().get()); };
  std::erase_if(states, [&](const auto& entry) { return !held.contains(entry.first); });
  std::erase_if(roots, [&](const auto& entry) { return unreachable(entry.second); });
  // A transition goes as soon as either end is unreachable, because it holds both layouts and
  // would keep the dropped one alive.
  std::erase_if(transitions,
                [&](const auto& entry) { return unreachable(entry.second.from) || unreachable(entry.second.to); });
}

}  // namespace

// Hands the scratch results to the real engine once the kernel has moved to the prepared version.
// The checks run before the first map is written, so a refused publish leaves the engine
// unchanged.
LayoutApplyResult LayoutPreparedUpdate::publish() {
  validateBase();
  if (kernel_->current() != result_.layout().kernel()) {
    throw StateFailure("prepared Layout cannot publish before its Kernel version");
  }
  for (const auto& [key, layout] : scratch_->layoutsByRoot_) engine_->layoutsByRoot_.insert_or_assign(key, layout);
  for (const auto& [key, t] : scratch_->transitions_) engine_->transitions_.insert_or_assign(key, t);
  for (const auto& [key, state] : scratch_->publishedStates_) engine_->publishedStates_.insert_or_assign(key, state);
  // Runs after the merge so that the components are stored with the new state and the engine's
  // memo is refreshed. Without components, select keeps whatever the merged entry holds.
  engine_->select(result_.layout(), components_ ? &components_ : nullptr);
  forgetUnreachableLayouts(*engine_->kernel_, engine_->layoutsByRoot_, engine_->transitions_,
                           engine_->publishedStates_);
  // From here on validateBase throws, so the same update cannot be published twice.
  closed_ = true;
  return result_;
}

}  // namespace velmor::timeline::layout
