/*
 * Stores who owns what in the timeline as one flat token sequence in a rope, where an element or
 * storyline has an enter and an exit token and what it owns lies between them. Subtree questions
 * thus become index ranges, and moving a subtree means cutting out a run and joining it elsewhere.
 * buildEulerTokenChunks walks the model to produce the first sequence, which
 * OwnershipEulerEditor::build loads. Enter tokens of elements with outgoing connections weigh 1,
 * so anchors can be counted and listed by range. Edits look up their indexes first and then
 * install the new root through setRoot.
 */
#include <velmor_timeline/engine/ownership_euler.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

// Equals the leaf capacity that OwnershipEulerEditor::build gives its editor, so the chunks are
// cut to leaf size in advance.
constexpr std::int64_t kChunkSize = RopeEditor::kEulerTourLeafCapacity;

// Gives each slot two neighbouring token slots: element slot 3 becomes 6 for enter and 7 for exit,
// and storyline slot 3 the same two numbers above kStorylineTokenBase. The limit is checked before
// the arithmetic, so a slot outside the range throws instead of being narrowed to a wrong token.
std::int32_t tokenSlot(std::int64_t slot, std::int64_t base, std::int64_t exit, const char* name) {
  if (slot < 0 || slot >= kTokenSlotLimit) throw RangeFailure(name, "slot has no ownership token", slot);
  return static_cast<std::int32_t>(base + slot * 2 + exit);
}

}  // namespace

// Tokens reuse the ElementHandle type but live in their own slot numbering, so a token must not be
// passed where a real element is expected. The generation is carried over unchanged.
ElementHandle elementEnterToken(ElementHandle element) {
  return ElementHandle(tokenSlot(element.slot(), 0, 0, "element"), element.generation());
}
ElementHandle elementExitToken(ElementHandle element) {
  return ElementHandle(tokenSlot(element.slot(), 0, 1, "element"), element.generation());
}
ElementHandle storylineEnterToken(StorylineHandle storyline) {
  return ElementHandle(tokenSlot(storyline.slot(), kStorylineTokenBase, 0, "storyline"), storyline.generation());
}
ElementHandle storylineExitToken(StorylineHandle storyline) {
  return ElementHandle(tokenSlot(storyline.slot(), kStorylineTokenBase, 1, "storyline"), storyline.generation());
}

const OwnershipEulerState& OwnershipEulerState::empty() {
  static const OwnershipEulerState state{RopeState::empty(), nullptr};
  return state;
}

// ---- Building the chunks ------------------------------------------------------------------

namespace {

// Lays out the chunks up front from the known token count: if chunks held 4 tokens, a total of 10
// would give sizes 4, 4 and 2. Token chunks start empty with reserved space, while weight chunks
// start at full length with zeros, so only the ones need writing.
class TokenChunkWriter {
 public:
  explicit TokenChunkWriter(std::int64_t total) : total_(total) {
    for (std::int64_t left = total; left > 0; left -= kChunkSize) {
      const auto size = static_cast<std::size_t>(std::min(left, kChunkSize));
      chunks_.tokenChunks.emplace_back().reserve(size);
      chunks_.weightChunks.emplace_back(size, 0);
    }
  }

  void add(ElementHandle token, bool hasConnections = false) {
    // Import validation rules out nodes reached twice; refuse rather than write past the chunks.
    if (added_ >= total_) {
      throw TimelineModelException(TimelineModelErrorCode::multipleOwners,
                                   "ownership walk reaches a node more than once");
    }
    const auto chunk = static_cast<std::size_t>(added_ / kChunkSize);
    // The chunk's current token count is the index the new token is about to take, so this has to
    // run before the push_back.
    if (hasConnections) chunks_.weightChunks[chunk][chunks_.tokenChunks[chunk].size()] = 1;
    chunks_.tokenChunks[chunk].push_back(token);
    ++added_;
  }

  // Consumes the writer. Together with the limit in add, it makes sure that exactly the announced
  // number of tokens was written.
  OwnershipTokenChunks finish() && {
    if (added_ < total_) {
      throw TimelineModelException(TimelineModelErrorCode::unreachableNode,
                                   "ownership token count does not cover the full graph");
    }
    return std::move(chunks_);
  }

 private:
  std::int64_t total_;
  std::int64_t added_ = 0;
  OwnershipTokenChunks chunks_;
};

// One pending step of the walk; an explicit stack keeps deep anchor chains off the call stack.
struct WalkStep {
  // A token step carries a slot that is already a token slot; the other two kinds carry the node's
  // own slot.
  enum class Kind : std::uint8_t { storyline, element, token } kind;
  std::int32_t slot;
  std::int32_t generation;
};

}  // namespace

OwnershipTokenChunks detail::buildEulerTokenChunks(
    const TimelineDto& timeline, const std::unordered_map<StorylineId, StorylineHandle>& storylineIndex,
    std::span<const std::vector<ElementHandle>> membersByStorylineSlot,
    std::span<const std::vector<ConnectionRecord>> connectionsByAnchorSlot) {
  const auto& elements = timeline.elements();
  const auto& storylines = timeline.storylines();

  // The first element naming a container storyline claims it.
  std::unordered_map<StorylineId, std::size_t> claimedBy;
  // An element's position in this list is later compared with its handle slot, so slots must
  // follow the list order. try_emplace keeps the earlier entry when two elements name the same
  // storyline.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (const auto& id = elements[i].containerStorylineId()) claimedBy.try_emplace(*id, i);
  }
  const auto handleOf = [&](const StorylineId& id) {
    const auto found = storylineIndex.find(id);
    if (found == storylineIndex.end()) {
      throw TimelineModelException(TimelineModelErrorCode::unknownStoryline,
                                   fmt::format("unknown storyline {}", id.value()));
    }
    return found->second;
  };

  // Each node contributes two tokens, so 3 elements and 2 storylines make a total of 10.
  const auto nodes =
      checked::add(static_cast<std::int64_t>(elements.size()), static_cast<std::int64_t>(storylines.size()));
  if (!nodes) throwTickOverflow();
  const auto total = checked::mul(*nodes, std::int64_t{2});
  if (!total) throwTickOverflow();
  TokenChunkWriter writer(*total);

  std::vector<WalkStep> stack;
  const auto visitStoryline = [&](StorylineHandle storyline) {
    writer.add(storylineEnterToken(storyline));
    // Pushed before the members, so it is popped after all their subtrees have been written. The
    // members go on in reverse and therefore come off in list order.
    stack.push_back({WalkStep::Kind::token, storylineExitToken(storyline).slot(), storyline.generation()});
    const auto slot = static_cast<std::size_t>(storyline.slot());
    // A storyline beyond the member table is treated as empty and gets just its two tokens.
    if (slot >= membersByStorylineSlot.size()) return;
    const auto& members = membersByStorylineSlot[slot];
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      stack.push_back({WalkStep::Kind::element, it->slot(), it->generation()});
    }
  };
  // The stack is filled backwards: exit token, then connection targets, then the container
  // storyline. The tour therefore reads enter, contained storyline, connected elements in record
  // order, exit.
  const auto visitElement = [&](ElementHandle element) {
    const auto slot = static_cast<std::size_t>(element.slot());
    static const std::vector<ConnectionRecord> kNone;
    const auto& connections = slot < connectionsByAnchorSlot.size() ? connectionsByAnchorSlot[slot] : kNone;
    writer.add(elementEnterToken(element), !connections.empty());
    stack.push_back({WalkStep::Kind::token, elementExitToken(element).slot(), element.generation()});
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
      stack.push_back({WalkStep::Kind::element, it->target().slot(), it->target().generation()});
    }
    if (slot >= elements.size())
      throw IndexFailure(element.slot(), static_cast<std::int64_t>(elements.size()), "element");
    if (const auto& id = elements[slot].containerStorylineId()) {
      const auto claim = claimedBy.find(*id);
      // Just the claiming element descends into the storyline; another element naming it would
      // otherwise write the same subtree a second time.
      if (claim != claimedBy.end() && claim->second == slot) {
        const StorylineHandle container = handleOf(*id);
        stack.push_back({WalkStep::Kind::storyline, container.slot(), container.generation()});
      }
    }
  };
  // Each storyline or element visit writes a token before pushing more work, so a cycle in the
  // model runs into the writer's limit and throws instead of looping forever.
  const auto walk = [&](StorylineHandle start) {
    visitStoryline(start);
    while (!stack.empty()) {
      const WalkStep step = stack.back();
      stack.pop_back();
      switch (step.kind) {
        case WalkStep::Kind::storyline:
          visitStoryline(StorylineHandle(step.slot, step.generation));
          break;
        case WalkStep::Kind::element:
          visitElement(ElementHandle(step.slot, step.generation));
          break;
        case WalkStep::Kind::token:
          writer.add(ElementHandle(step.slot, step.generation));
          break;
      }
    }
  };

  // The primary storyline opens the tour, followed by the unclaimed ones in model order. Claimed
  // storylines are left to their claiming element; if that element is never reached, as when it
  // sits inside the storyline it claims, the count falls short and finish throws.
  walk(handleOf(timeline.primaryStorylineId()));
  for (const auto& storyline : storylines) {
    if (storyline.id() == timeline.primaryStorylineId() || claimedBy.contains(storyline.id())) continue;
    walk(handleOf(storyline.id()));
  }
  return std::move(writer).finish();
}

// ---- Editor -------------------------------------------------------------------------------

OwnershipEulerEditor::OwnershipEulerEditor(const OwnershipEulerState& state, std::int64_t leafCapacity,
                                           std::shared_ptr<RopeMetrics> metrics)
    : rope_(state.rope, leafCapacity, std::move(metrics)), root_(state.root) {}

OwnershipEulerEditor OwnershipEulerEditor::build(const OwnershipTokenChunks& chunks) {
  OwnershipEulerEditor editor(OwnershipEulerState::empty(), RopeEditor::kEulerTourLeafCapacity);
  editor.setRoot(editor.rope_.buildChunks(chunks.tokenChunks, chunks.weightChunks));
  return editor;
}

OwnershipEulerState OwnershipEulerEditor::freeze() { return OwnershipEulerState{rope_.freeze(), root_}; }

// Edits that change the tour must end here: it keeps root_ and the rope's member lookup on the
// same tree, and indexOf reads that lookup. The fixed storyline key marks members as part of the
// ownership tour.
void OwnershipEulerEditor::setRoot(RopeRoot root) {
  root_ = std::move(root);
  rope_.attachRoot(root_, kOwnershipTourStoryline);
}

std::int64_t OwnershipEulerEditor::indexOf(ElementHandle token) const { return rope_.locate(token).index; }

// The interval is half-open and includes both tokens. With enter at 4 and exit at 9 it is 4 to 10,
// six tokens, which means the element and two nodes below it.
RopeInterval OwnershipEulerEditor::elementInterval(ElementHandle element) const {
  const std::int64_t start = indexOf(elementEnterToken(element));
  return RopeInterval{start, indexOf(elementExitToken(element)) + 1};
}

std::optional<RopeInterval> OwnershipEulerEditor::elementIntervalIfAttached(ElementHandle element) const {
  const ElementHandle enterToken = elementEnterToken(element);
  const ElementHandle exitToken = elementExitToken(element);
  const std::optional<RopeMemberLocation> enter = rope_.findMember(enterToken);
  // A member filed under a different storyline key does not belong to the tour and counts as not
  // attached, as does one that is not found.
  if (!enter || enter->storylinePacked != kOwnershipTourStoryline.packedKey()) return std::nullopt;
  const std::optional<RopeMemberLocation> exit = rope_.findMember(exitToken);
  if (!exit || exit->storylinePacked != enter->storylinePacked) return std::nullopt;
  return RopeInterval{enter->index, exit->index + 1};
}

bool OwnershipEulerEditor::isAncestor(ElementHandle a, ElementHandle b) const {
  const RopeInterval outer = elementInterval(a);
  const RopeInterval inner = elementInterval(b);
  // Both comparisons are strict, so an element is not its own ancestor. An outer interval of 2 to
  // 10 contains an inner one of 4 to 6.
  return outer.start < inner.start && inner.end < outer.end;
}

void OwnershipEulerEditor::setHasOutgoingConnections(ElementHandle element, bool flag) {
  const std::int64_t index = indexOf(elementEnterToken(element));
  // The rope's duration field serves as the anchor weight here, 1 or 0, and the token order does
  // not change.
  setRoot(rope_.updateDuration(root_, index, flag ? 1 : 0));
}

void OwnershipEulerEditor::insertElementsBefore(ElementHandle token, std::span<const ElementHandle> elements) {
  if (elements.empty()) return;
  // Taken from the tour before it is split. With the token at 5 and two elements, the new tokens
  // fill 5 to 8 and the token ends up at 9.
  const std::int64_t p = indexOf(token);
  std::vector<ElementHandle> tokens;
  tokens.reserve(elements.size() * 2);
  for (const ElementHandle element : elements) {
    tokens.push_back(elementEnterToken(element));
    // Exit directly follows enter, so each inserted element starts out owning nothing.
    tokens.push_back(elementExitToken(element));
  }
  RopeRoot inserted = rope_.buildUniform(tokens);
  auto [left, right] = rope_.split(root_, p);
  setRoot(rope_.concat(rope_.concat(left, inserted), right));
}

void OwnershipEulerEditor::insertElementBefore(ElementHandle token, ElementHandle element) {
  const std::array<ElementHandle, 1> one{element};
  insertElementsBefore(token, one);
}

// Moves the half-open run from s to e in front of the token at d, with all three indexes measured
// before the move. A target strictly inside the run is refused, since the subtree would become its
// own descendant.
void OwnershipEulerEditor::moveRunBefore(std::int64_t s, std::int64_t e, std::int64_t d, const char* insideMessage) {
  if (s < d && d < e) throw StateFailure(insideMessage);
  if (d == s || d == e) return;  // the order stays as it was
  auto [a, rest] = rope_.split(root_, s);
  auto [moved, b] = rope_.split(rest, e - s);
  const RopeRoot without = rope_.concat(a, b);
  // Once the run is cut out, a target behind it has shifted left by the run's length. Moving 2 to
  // 5 before index 8 splits the remainder at 5; a target at 1 lies ahead of the run and stays 1.
  auto [x, y] = rope_.split(without, d > s ? d - (e - s) : d);
  setRoot(rope_.concat(rope_.concat(x, moved), y));
}

// Moves everything from first's enter to last's exit, including all that lies between, so first
// must not come after last in the tour.
void OwnershipEulerEditor::moveElementRangeBefore(ElementHandle token, ElementHandle first, ElementHandle last) {
  const std::int64_t s = indexOf(elementEnterToken(first));
  const std::int64_t e = indexOf(elementExitToken(last)) + 1;
  const std::int64_t d = indexOf(token);
  moveRunBefore(s, e, d, "ownership move would place a subtree inside itself");
}

void OwnershipEulerEditor::moveElementToStoryline(ElementHandle token, ElementHandle element) {
  moveElementRangeBefore(token, element, element);
}

void OwnershipEulerEditor::moveElementUnderAnchor(ElementHandle anchor, ElementHandle element) {
  // Landing just before the anchor's exit token makes the element the anchor's last child.
  moveElementRangeBefore(elementExitToken(anchor), element, element);
}

void OwnershipEulerEditor::moveStorylineUnderContainer(ElementHandle container, StorylineHandle storyline) {
  const std::int64_t s = indexOf(storylineEnterToken(storyline));
  const std::int64_t e = indexOf(storylineExitToken(storyline)) + 1;
  const std::int64_t d = indexOf(elementExitToken(container));
  moveRunBefore(s, e, d, "ownership move would place a Storyline inside itself");
}

void OwnershipEulerEditor::moveStorylineToRegistry(StorylineHandle storyline) {
  const std::int64_t s = indexOf(storylineEnterToken(storyline));
  const std::int64_t e = indexOf(storylineExitToken(storyline));
  auto [a, rest] = rope_.split(root_, s);
  // e is the index of the exit token itself here, not one past it, hence the + 1.
  auto [moved, b] = rope_.split(rest, e - s + 1);
  // Storylines without an owner sit at the top level, so the run goes to the very end, outside
  // every other interval.
  setRoot(rope_.concat(rope_.concat(a, b), moved));
}

void OwnershipEulerEditor::insertRegistryStoryline(StorylineHandle storyline) {
  const std::array<ElementHandle, 2> tokens{storylineEnterToken(storyline), storylineExitToken(storyline)};
  RopeRoot inserted = rope_.buildUniform(tokens);
  setRoot(rope_.concat(root_, inserted));
}

void OwnershipEulerEditor::removeElementRange(ElementHandle first, ElementHandle last) {
  const std::int64_t s = indexOf(elementEnterToken(first));
  const std::int64_t e = indexOf(elementExitToken(last));
  if (e < s) throw StateFailure("ownership range ends before it starts");
  auto [a, rest] = rope_.split(root_, s);
  // e is inclusive, so the + 1 takes last's exit token along; leaving it behind would break the
  // enter and exit pairing.
  auto [removed, b] = rope_.split(rest, e - s + 1);
  rope_.detachRoot(removed);
  setRoot(rope_.concat(a, b));
}

std::vector<ElementHandle> OwnershipEulerEditor::anchorsIn(std::int64_t start, std::int64_t end) const {
  std::vector<ElementHandle> anchors = rope_.positiveDurationHandlesInIndexRange(root_, start, end);
  // Halving undoes tokenSlot for an element's enter token: slot 14 gives element slot 7. This
  // relies on weights being set on element enter tokens alone, since a storyline token would map
  // to a meaningless slot.
  for (ElementHandle& token : anchors) token = ElementHandle(token.slot() / 2, token.generation());
  return anchors;
}

// Sorts the subtree intervals and merges overlapping or touching ones before querying, so an
// anchor inside two nested subtrees is returned once. Intervals 2 to 10, 4 to 6 and 10 to 12
// become a single query from 2 to 12, and the result follows tour order.
std::vector<ElementHandle> OwnershipEulerEditor::anchorsInElementSubtrees(
    std::span<const ElementHandle> elements) const {
  std::vector<RopeInterval> intervals;
  intervals.reserve(elements.size());
  for (const ElementHandle element : elements) intervals.push_back(elementInterval(element));
  std::ranges::sort(intervals, {}, &RopeInterval::start);

  std::vector<ElementHandle> anchors;
  const auto emit = [&](const RopeInterval& interval) {
    const auto found = anchorsIn(interval.start, interval.end);
    anchors.insert(anchors.end(), found.begin(), found.end());
  };
  std::optional<RopeInterval> current;
  for (const RopeInterval& next : intervals) {
    if (current && current->end >= next.start) {
      // A nested interval can end earlier than the one around it, so the larger end is kept.
      current->end = std::max(current->end, next.end);
      continue;
    }
    if (current) emit(*current);
    current = next;
  }
  // The last merged interval has no successor to trigger its output; with no elements given,
  // nothing is emitted.
  if (current) emit(*current);
  return anchors;
}

std::vector<ElementHandle> OwnershipEulerEditor::anchorsInElementRange(ElementHandle first, ElementHandle last) const {
  const std::int64_t start = indexOf(elementEnterToken(first));
  const std::int64_t end = indexOf(elementExitToken(last)) + 1;
  if (end < start) throw StateFailure("ownership range ends before it starts");
  return anchorsIn(start, end);
}

// Takes the count from two prefix weights without listing the anchors: positions 3 at the enter
// token and 5 at the exit token mean two anchors. This holds as long as weights are 0 or 1, which
// is what the builder and setHasOutgoingConnections write.
std::int64_t OwnershipEulerEditor::anchorCountInElementRange(ElementHandle first, ElementHandle last) const {
  const RopeMemberLocation enter = rope_.locate(elementEnterToken(first));
  const RopeMemberLocation exit = rope_.locate(elementExitToken(last));
  if (exit.index < enter.index) throw StateFailure("ownership range ends before it starts");
  // An exit token weighs nothing, so the span before it counts every anchor from first's enter on.
  return exit.position - enter.position;
}

}  // namespace velmor::timeline
