// The payloads a plan of a version needs media for: the graph compiler's collecting walk, or, for a
// serial primary storyline, that walk over the members an edit changed.

#include <algorithm>
#include <unordered_set>

#include <velmor_execution/execution_compiler.hpp>
#include <velmor_execution/graph_compiler.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::execution {
namespace {

ExecutionGraphCompiler collector(const timeline::TimelineKernel& kernel, const timeline::TimelineVersionRef& version) {
  return ExecutionGraphCompiler(
      ExecutionInput(ExecutionInputFields{
          .kernel = &kernel, .version = version, .mediaBindings = {}, .renderSize = native_bridge::RenderSize(1, 1)}),
      true);
}

// No connections or transitions anywhere and a serial primary storyline: the walk is the primary
// members in order, each reached over the whole plan.
bool serialShape(const timeline::TimelineVersion& version) {
  if (version.connectionCount() > 0 || version.transitionCount() > 0) return false;
  return version.sharedQuery().storylineTimeDomain(version.roots().primaryStoryline) == timeline::TimeDomain::serial;
}

struct RequiredMediaParts {
  std::vector<PayloadRef> payloads;
  std::vector<std::size_t> firstUse;
};

bool isContainer(const timeline::ElementRecord& record) {
  return record.structure() == timeline::ElementStructure::container;
}

using MemberRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// The members of `ranges` (ascending, apart) reached in order by `graph`, each payload first seen
// there recorded with its member's position; false at a container (its inner storyline is not
// followed here).
bool collectMembers(ExecutionGraphCompiler& graph, const timeline::TimelineQuery& query, const MemberRanges& ranges,
                    std::int64_t duration, RequiredMediaParts& out, std::unordered_set<PayloadRef>& seen) {
  const auto members = query.storylineElements(query.version().roots().primaryStoryline);
  for (const auto& [from, to] : ranges) {
    auto it = members.from(static_cast<std::int64_t>(from));
    for (std::size_t i = from; i < to; ++i, ++it) {
      if (isContainer(query.element(*it))) return false;
      const std::size_t before = graph.payloads().size();
      graph.primaryMember(*it, duration);
      for (std::size_t p = before; p < graph.payloads().size(); ++p) {
        if (!seen.insert(graph.payloads()[p]).second) continue;
        out.payloads.push_back(graph.payloads()[p]);
        out.firstUse.push_back(i);
      }
    }
  }
  return true;
}

// What an edit changed among the primary members: `first`, the first position where the members
// or their starts differ; and the members to reach again, those that are new to the storyline or
// whose records changed (a member that only moved reaches what it reached before). None when a
// change lies outside the primary storyline.
struct MemberChanges {
  std::size_t first = SIZE_MAX;
  MemberRanges reach;
};

std::optional<MemberChanges> changedMembers(const timeline::TimelineQuery& query,
                                            const timeline::TimelineVersionRef& then,
                                            const timeline::TimelineChangeSet& changes) {
  const auto primary = query.version().roots().primaryStoryline;
  const auto count = static_cast<std::size_t>(query.storylineLength(primary));
  MemberChanges out;
  const auto placed = query.storylineMemberChangesFrom(then, primary);
  for (const auto* list : {&placed.current, &placed.previous}) {
    for (const auto& r : *list) out.first = std::min(out.first, static_cast<std::size_t>(r.start));
  }
  for (const auto& r : query.storylineMemberChangesFrom(then, primary, true).current) {
    out.reach.emplace_back(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.end));
  }
  for (const auto handle : changes.changedElements()) {
    const auto owner = query.ownerOf(handle);
    if (!owner) continue;  // gone: its place is a member change
    const auto* storyline = std::get_if<timeline::StorylineHandle>(&*owner);
    if (storyline == nullptr || *storyline != primary) return std::nullopt;
    const auto index = static_cast<std::size_t>(query.positionOf(handle).index);
    out.first = std::min(out.first, index);
    out.reach.emplace_back(index, index + 1);
  }
  std::sort(out.reach.begin(), out.reach.end());
  MemberRanges merged;
  for (auto [from, to] : out.reach) {
    to = std::min(to, count);
    if (from >= to) continue;
    if (!merged.empty() && from <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, to);
    } else {
      merged.emplace_back(from, to);
    }
  }
  out.reach = std::move(merged);
  return out;
}

// None for a full rebuild, or when `then` is not a version of this kernel after all.
std::optional<MemberChanges> memberChangesSince(const timeline::TimelineKernel& kernel,
                                                const timeline::TimelineVersionRef& then,
                                                const timeline::TimelineVersionRef& now) {
  try {
    const auto changes = kernel.changesBetween(then, now);
    if (changes.fullRebuild()) return std::nullopt;
    return changedMembers(now->sharedQuery(), then, changes);
  } catch (const timeline::TimelineFailure&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<PayloadRef> ExecutionCompiler::requiredMedia(const timeline::TimelineKernel& kernel,
                                                         const timeline::TimelineVersionRef& version) {
  ExecutionGraphCompiler graph = collector(kernel, version);
  (void)graph.compile(0);
  return graph.payloads();
}

RequiredMedia ExecutionCompiler::requiredMedia(const timeline::TimelineKernel& kernel,
                                               const timeline::TimelineVersionRef& version,
                                               const RequiredMedia* previous) {
  RequiredMedia out;
  out.kernel_ = &kernel;
  out.version_ = version;
  const auto& query = version->sharedQuery();
  const auto primary = version->roots().primaryStoryline;
  const std::int64_t duration = executionDurationTicks(query);
  out.serial_ = serialShape(*version);
  out.members_ = static_cast<std::size_t>(query.storylineLength(primary));
  if (!out.serial_) {
    out.payloads_ = requiredMedia(kernel, version);
    return out;
  }
  if (duration <= 0) return out;  // nothing is reached
  RequiredMediaParts parts;
  std::unordered_set<PayloadRef> seen;
  const bool follows = previous != nullptr && previous->serial_ && previous->kernel_ == &kernel &&
                       previous->version_->roots().primaryStoryline == primary;
  if (follows) {
    const auto changed = memberChangesSince(kernel, previous->version_, version);
    // Every payload is first used before the first change, so only what the edit changed can
    // add one, after all of them.
    if (changed && (previous->firstUse_.empty() || previous->firstUse_.back() < changed->first)) {
      parts = {previous->payloads_, previous->firstUse_};
      seen.insert(parts.payloads.begin(), parts.payloads.end());
      ExecutionGraphCompiler graph = collector(kernel, version);
      if (collectMembers(graph, query, changed->reach, duration, parts, seen)) {
        out.payloads_ = std::move(parts.payloads);
        out.firstUse_ = std::move(parts.firstUse);
        return out;
      }
      parts = {};
      seen.clear();
    }
  }
  ExecutionGraphCompiler graph = collector(kernel, version);
  if (!collectMembers(graph, query, {{0, out.members_}}, duration, parts, seen)) {
    out.serial_ = false;  // a container: the whole walk
    out.payloads_ = requiredMedia(kernel, version);
    return out;
  }
  out.payloads_ = std::move(parts.payloads);
  out.firstUse_ = std::move(parts.firstUse);
  return out;
}

}  // namespace velmor::execution
