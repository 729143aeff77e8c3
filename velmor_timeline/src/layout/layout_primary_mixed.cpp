/*
 * Moves an ordered mix of connected clips and serial members to one index of a storyline, and
 * offers the check that refuses clips which still carry connected ones. The elements are first
 * grouped into runs, then placed one run after another while the starts of the waiting runs are
 * kept in step.
 */
#include <velmor_timeline/layout/layout_primary_mixed.hpp>

#include <optional>
#include <vector>

#include <velmor_timeline/layout/layout_policy_violation.hpp>

namespace velmor::timeline::layout::detail {

namespace {

// With a connection it stands for one clip to unlink, and start is unused; otherwise it covers
// count serial members from start.
struct Run {
  std::optional<ConnectionId> connection;
  std::int64_t count = 1;
  std::int64_t start = -1;
};

}  // namespace

void applyMixedPrimaryInsertion(std::int64_t index, const TimelineQuery& query, std::span<const ElementHandle> elements,
                                StorylineHandle storyline, TimelineTransaction& transaction) {
  std::vector<Run> runs;
  for (const ElementHandle e : elements) {
    if (query.isLive(e)) {
      if (const auto connection = query.connectionForTarget(e)) {
        runs.push_back(Run{connection->id(), 1, -1});
        continue;
      }
    }
    const std::int64_t p = query.positionOf(e).index;
    // Members merge only if they are listed back to back and adjacent in rising order: positions
    // 3, 4, 6 give {3, 2} and {6, 1}, while 4, 3 stays two runs.
    if (!runs.empty() && !runs.back().connection && p == runs.back().start + runs.back().count) {
      ++runs.back().count;
    } else {
      runs.push_back(Run{std::nullopt, 1, p});
    }
  }
  std::int64_t at = index;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run run = runs[i];
    if (run.connection) {
      transaction.runAtomically([&] { transaction.unlink(*run.connection, storyline, at); });
      for (std::size_t j = i + 1; j < runs.size(); ++j) {
        // The unlinked clip now occupies index at, so waiting serial runs from there on sit one
        // place later.
        if (!runs[j].connection && runs[j].start >= at) ++runs[j].start;
      }
      ++at;
      continue;
    }
    transaction.splice(run.count, storyline, at, storyline, run.start);
    const std::int64_t end = run.start + run.count;
    for (std::size_t j = i + 1; j < runs.size(); ++j) {
      if (runs[j].connection) continue;
      std::int64_t& a = runs[j].start;
      if (end < at && end <= a && a < at) {
        // Backward example: at = 1, run {4, 2}, and a waiting run at 2. The two members land in
        // front of it, so its start becomes 4 and at becomes 3.
        a -= run.count;
      } else if (at < run.start && at <= a && a < run.start) {
        a += run.count;
      }
    }
    if (at < run.start) at += run.count;
  }
}

void requireUnconnectedPrimaryTransfer(const TimelineQuery& query, std::span<const ElementHandle> elements) {
  for (const ElementHandle e : elements) {
    (void)query.element(e);
    // Stops at the first live element with connected clips and names its body in the violation.
    if (query.isLive(e) && query.hasConnectedClips(e)) {
      throw LayoutPolicyViolation(
          "Move or remove connected clips before dragging into or out of Primary / "
          "拖入或拖出主轴前，请先移动或移除连接片段",
          {LayoutBodyId::element(e)});
    }
  }
}

}  // namespace velmor::timeline::layout::detail
