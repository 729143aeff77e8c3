#pragma once
// The ownership Euler tour: how the whole timeline nests, as one rope of tokens.
//
// Invariants:
// - Every element and storyline in the tour appears as an enter token and an exit token; the
//   subtree of an element is the run of tokens between them, so ancestry is two index comparisons.
// - A token's duration is its anchor weight: 1 on the enter token of an element with outgoing
//   connections, 0 on every other token. The span of a token range counts its anchors.
// - The tour hangs under one root attached with the storyline handle (0, 1), key 1; every changing
//   operation re-attaches the new root, so a frozen state always reaches the current tour.
// - Tokens are ElementHandles: element slot * 2 (enter) and * 2 + 1 (exit); storyline tokens from
//   0x40000000 + slot * 2. Element and storyline slots must stay below 2^29.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/engine/rope_editor.hpp>
#include <velmor_timeline/engine/rope_results.hpp>
#include <velmor_timeline/engine/rope_state.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::timeline {

// Slots at or above this limit have no token; token functions raise a range failure for them.
inline constexpr std::int64_t kTokenSlotLimit = std::int64_t{1} << 29;
inline constexpr std::int32_t kStorylineTokenBase = 0x40000000;

[[nodiscard]] ElementHandle elementEnterToken(ElementHandle element);
[[nodiscard]] ElementHandle elementExitToken(ElementHandle element);
[[nodiscard]] ElementHandle storylineEnterToken(StorylineHandle storyline);
[[nodiscard]] ElementHandle storylineExitToken(StorylineHandle storyline);
// Absent for exit tokens and storyline tokens.
[[nodiscard]] constexpr std::optional<ElementHandle> elementFromEnterToken(ElementHandle token) noexcept {
  if (token.slot() >= kStorylineTokenBase || token.slot() < 0 || token.slot() % 2 != 0) return std::nullopt;
  return ElementHandle(token.slot() / 2, token.generation());
}

// The attached root key of the tour: storyline handle (0, 1).
inline constexpr StorylineHandle kOwnershipTourStoryline = StorylineHandle(0, 1);

struct OwnershipEulerState {
  RopeState rope;
  RopeRoot root;  // absent in the empty state

  // The shared empty state: the empty rope state and no root.
  [[nodiscard]] static const OwnershipEulerState& empty();
};

// The import's tour in chunks of 96 tokens (the last holds the rest) with matching weight chunks.
struct OwnershipTokenChunks {
  std::vector<std::vector<ElementHandle>> tokenChunks;
  std::vector<std::vector<std::int64_t>> weightChunks;
};

namespace detail {
// The tokens of an imported timeline in tour order. Handles' slots are the records' positions in
// the exchange form's lists. unreachableNode when the walk does not reach every element and
// storyline.
[[nodiscard]] OwnershipTokenChunks buildEulerTokenChunks(
    const TimelineDto& timeline, const std::unordered_map<StorylineId, StorylineHandle>& storylineIndex,
    std::span<const std::vector<ElementHandle>> membersByStorylineSlot,
    std::span<const std::vector<ConnectionRecord>> connectionsByAnchorSlot);
}  // namespace detail

class OwnershipEulerEditor {
 public:
  OwnershipEulerEditor(const OwnershipEulerState& state, std::int64_t leafCapacity,
                       std::shared_ptr<RopeMetrics> metrics = nullptr);

  // A new editor on the empty state (leaf capacity 96) holding the tour of the chunks.
  [[nodiscard]] static OwnershipEulerEditor build(const OwnershipTokenChunks& chunks);

  [[nodiscard]] OwnershipEulerState freeze();
  [[nodiscard]] RopeEditor& rope() noexcept { return rope_; }
  [[nodiscard]] const RopeEditor& rope() const noexcept { return rope_; }
  [[nodiscard]] const RopeRoot& root() const noexcept { return root_; }

  // ---- Intervals and ancestry -------------------------------------------------------------
  [[nodiscard]] RopeInterval elementInterval(ElementHandle element) const;
  // Absent when the element is not in the attached tour (removed, or never there).
  [[nodiscard]] std::optional<RopeInterval> elementIntervalIfAttached(ElementHandle element) const;
  // Strict: an element is not its own ancestor.
  [[nodiscard]] bool isAncestor(ElementHandle a, ElementHandle b) const;

  // ---- Edits ------------------------------------------------------------------------------
  void setHasOutgoingConnections(ElementHandle element, bool flag);
  void insertElementsBefore(ElementHandle token, std::span<const ElementHandle> elements);
  void insertElementBefore(ElementHandle token, ElementHandle element);
  void moveElementRangeBefore(ElementHandle token, ElementHandle first, ElementHandle last);
  void moveElementToStoryline(ElementHandle token, ElementHandle element);
  void moveElementUnderAnchor(ElementHandle anchor, ElementHandle element);
  void moveStorylineUnderContainer(ElementHandle container, StorylineHandle storyline);
  void moveStorylineToRegistry(StorylineHandle storyline);
  void insertRegistryStoryline(StorylineHandle storyline);
  void removeElementRange(ElementHandle first, ElementHandle last);

  // ---- Anchor queries ---------------------------------------------------------------------
  // Anchors inside the given elements' subtrees, overlapping subtrees counted once, in tour order.
  [[nodiscard]] std::vector<ElementHandle> anchorsInElementSubtrees(std::span<const ElementHandle> elements) const;
  [[nodiscard]] std::vector<ElementHandle> anchorsInElementRange(ElementHandle first, ElementHandle last) const;
  // How many anchorsInElementRange lists: the span between the two tokens, without the walk.
  [[nodiscard]] std::int64_t anchorCountInElementRange(ElementHandle first, ElementHandle last) const;

 private:
  [[nodiscard]] std::int64_t indexOf(ElementHandle token) const;
  void setRoot(RopeRoot root);
  // Moves tokens [s, e) before index d; the failure message when d lies strictly inside.
  void moveRunBefore(std::int64_t s, std::int64_t e, std::int64_t d, const char* insideMessage);
  [[nodiscard]] std::vector<ElementHandle> anchorsIn(std::int64_t start, std::int64_t end) const;

  RopeEditor rope_;
  RopeRoot root_;
};

}  // namespace velmor::timeline
