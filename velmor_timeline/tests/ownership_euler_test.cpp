/*
 * Exercises the ownership tour, a flat token sequence in which an element or storyline shows up as
 * an enter token and an exit token with what it owns in between. A fixture turns slot numbers into
 * a timeline, handles and connection records; detail::buildEulerTokenChunks turns those into token
 * and weight chunks, and OwnershipEulerEditor::build loads the chunks into a rope. The tests then
 * edit the tour and compare token order, intervals, ancestry and anchor weights with hand-written
 * lists. The last one replays random moves on a plain vector and requires the same order after
 * each step.
 */
#include <velmor_timeline/engine/ownership_euler.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

// Handles made here carry generation 1, so handles for one slot compare equal across the fixture,
// the editor and the expected lists.
ElementHandle el(std::int32_t slot) { return ElementHandle(slot, 1); }
StorylineHandle sl(std::int32_t slot) { return storylineHandleAt(slot); }
ElementHandle in(std::int32_t slot) { return elementEnterToken(el(slot)); }
ElementHandle out(std::int32_t slot) { return elementExitToken(el(slot)); }
ElementHandle sin(std::int32_t slot) { return storylineEnterToken(sl(slot)); }
ElementHandle sout(std::int32_t slot) { return storylineExitToken(sl(slot)); }

RationalTime tourTime(std::int64_t n) { return RationalTime(n, 1); }

// A timeline of elements "e<i>" (slot i) and storylines "s<j>" (slot j). Storyline 0 is primary.
struct TimelineFixture {
  std::vector<std::vector<std::int32_t>> members;                  // by storyline slot
  // The length of this list sets how many elements exist. An element with an entry here but no
  // place in a member list, or as a target, is part of the graph yet cannot be reached.
  std::vector<std::optional<std::int32_t>> containers;             // by element slot
  std::vector<std::pair<std::int32_t, std::int32_t>> connections;  // (anchor, target)

  // The index by id, the member handles and the DTO lists describe the same graph and must agree
  // on slots, which is why they are all filled from the same loop counters.
  [[nodiscard]] OwnershipTokenChunks chunks() const {
    std::vector<StorylineDto> storylines;
    std::unordered_map<StorylineId, StorylineHandle> index;
    std::vector<std::vector<ElementHandle>> memberHandles;
    for (std::size_t s = 0; s < members.size(); ++s) {
      const StorylineId id("s" + std::to_string(s));
      std::vector<ElementId> ids;
      std::vector<ElementHandle> handles;
      for (const auto e : members[s]) {
        ids.emplace_back("e" + std::to_string(e));
        handles.push_back(el(e));
      }
      storylines.emplace_back(id, ids, TimeDomain::serial);
      index.emplace(id, sl(static_cast<std::int32_t>(s)));
      memberHandles.push_back(handles);
    }
    std::vector<ElementDto> elements;
    for (std::size_t e = 0; e < containers.size(); ++e) {
      ElementDtoOptions options;
      if (containers[e]) options.containerStorylineId = StorylineId("s" + std::to_string(*containers[e]));
      elements.emplace_back(ElementId("e" + std::to_string(e)),
                            containers[e] ? ElementStructure::container : ElementStructure::content,
                            TimeRange(tourTime(0), tourTime(1)), tourTime(1), options);
    }
    std::vector<std::vector<ConnectionRecord>> records;
    for (const auto& [anchor, target] : connections) {
      // Records are looked up by anchor slot, so the outer list grows only to the highest anchor
      // used. With the single connection (1, 2) it has two entries, the first of them empty,
      // although there are three elements.
      if (records.size() <= static_cast<std::size_t>(anchor)) records.resize(static_cast<std::size_t>(anchor) + 1);
      records[static_cast<std::size_t>(anchor)].emplace_back(ConnectionId("c" + std::to_string(target)), el(anchor),
                                                             el(target), 0, 0);
    }
    const TimelineDto timeline(SequenceId("seq"), TimelineFormat(RationalTime(1, 24)), StorylineId("s0"), storylines,
                               elements);
    return detail::buildEulerTokenChunks(timeline, index, memberHandles, records);
  }
};

// Drops the chunk boundaries, so order can be checked without depending on where the chunks were
// cut.
std::vector<ElementHandle> flatten(const OwnershipTokenChunks& chunks) {
  std::vector<ElementHandle> all;
  for (const auto& chunk : chunks.tokenChunks) all.insert(all.end(), chunk.begin(), chunk.end());
  return all;
}

std::vector<ElementHandle> tokensOf(const OwnershipEulerEditor& editor) {
  std::vector<ElementHandle> all;
  for (const ElementHandle token : editor.rope().handles(editor.root())) all.push_back(token);
  return all;
}

// Primary storyline [0, 1]; element 1 anchors element 2.
const TimelineFixture kExample{{{0, 1}}, {std::nullopt, std::nullopt, std::nullopt}, {{1, 2}}};

TEST(OwnershipEulerTest, ExampleTourIntervalsAncestryAndAnchors) {
  const OwnershipTokenChunks chunks = kExample.chunks();
  const std::vector<ElementHandle> expected{sin(0), in(0), out(0), in(1), in(2), out(2), out(1), sout(0)};
  EXPECT_EQ(flatten(chunks), expected);
  ASSERT_EQ(chunks.weightChunks.size(), 1u);
  // The weight sits on the enter token of an anchoring element: in(1) is at position 3, and the
  // other seven tokens weigh 0, including those of the target.
  EXPECT_EQ(chunks.weightChunks[0], (std::vector<std::int64_t>{0, 0, 0, 1, 0, 0, 0, 0}));

  const OwnershipEulerEditor editor = OwnershipEulerEditor::build(chunks);
  EXPECT_EQ(tokensOf(editor), expected);
  // The tokens ahead of in(1) weigh 0, so the 1 read from storylinePacked here can only come from
  // that token's own weight.
  EXPECT_EQ(editor.rope().locate(in(1)).storylinePacked, 1);
  // Intervals are half-open and run one past the exit token: in(1) is at 3 and out(1) at 6, which
  // gives [3, 7).
  EXPECT_EQ(editor.elementInterval(el(1)), (RopeInterval{3, 7}));
  EXPECT_TRUE(editor.isAncestor(el(1), el(2)));
  EXPECT_FALSE(editor.isAncestor(el(1), el(0)));
  // Ancestry is strict, so an element does not count as its own ancestor.
  EXPECT_FALSE(editor.isAncestor(el(1), el(1)));
  EXPECT_FALSE(editor.isAncestor(el(2), el(1)));
  const std::vector<ElementHandle> both{el(1), el(2)};
  // Element 2 lies inside element 1, so the two requested subtrees overlap, yet the anchor must be
  // reported once.
  EXPECT_EQ(editor.anchorsInElementSubtrees(both), std::vector<ElementHandle>{el(1)});
  EXPECT_EQ(editor.anchorsInElementRange(el(0), el(1)), std::vector<ElementHandle>{el(1)});
  EXPECT_TRUE(editor.anchorsInElementRange(el(0), el(0)).empty());
}

TEST(OwnershipEulerTest, ChunksHoldNinetySixTokensAndTheRest) {
  TimelineFixture wide;
  wide.members.push_back({});
  for (std::int32_t e = 0; e < 60; ++e) {
    wide.members[0].push_back(e);
    wide.containers.emplace_back();
  }
  const OwnershipTokenChunks chunks = wide.chunks();
  // Sixty elements and one storyline give 2 x 61 = 122 tokens, cut into 96 and 26. Weight chunks
  // are cut at the same places as token chunks.
  ASSERT_EQ(chunks.tokenChunks.size(), 2u);
  EXPECT_EQ(chunks.tokenChunks[0].size(), 96u);
  EXPECT_EQ(chunks.tokenChunks[1].size(), 26u);
  EXPECT_EQ(chunks.weightChunks[1].size(), 26u);
  const OwnershipEulerEditor editor = OwnershipEulerEditor::build(chunks);
  EXPECT_EQ(editor.root()->count(), 122);
  // The storyline's enter token takes position 0, so in(59) is at 1 + 2 x 59 = 119 and the
  // interval ends at 121.
  EXPECT_EQ(editor.elementInterval(el(59)), (RopeInterval{119, 121}));
}

TEST(OwnershipEulerTest, ContainersClaimFirstAndRegistryStorylinesFollowThePrimary) {
  // Elements 0 and 1 both name storyline 1; storyline 2 is claimed by no one.
  const TimelineFixture fixture{{{0, 1}, {2}, {3}}, {1, 1, std::nullopt, std::nullopt}, {}};
  // Element 0 is visited first and claims storyline 1, so element 1 stays empty although it names
  // the same one. Storyline 2 has no owner and follows as a root of its own after sout(0).
  const std::vector<ElementHandle> expected{sin(0), in(0),  sin(1),  in(2),  out(2), sout(1), out(0),
                                            in(1),  out(1), sout(0), sin(2), in(3),  out(3),  sout(2)};
  EXPECT_EQ(flatten(fixture.chunks()), expected);
}

TEST(OwnershipEulerTest, UnreachableElementFailsTheImport) {
  // One storyline and two elements call for 6 tokens, but the walk from the primary storyline
  // yields only 4 because nothing leads to element 1.
  const TimelineFixture fixture{{{0}}, {std::nullopt, std::nullopt}, {}};
  try {
    (void)fixture.chunks();
    FAIL() << "expected a failure";
  } catch (const TimelineModelException& failure) {
    EXPECT_EQ(failure.code(), TimelineModelErrorCode::unreachableNode);
    EXPECT_EQ(failure.message(), "ownership token count does not cover the full graph");
  }
}

TEST(OwnershipEulerTest, NodeReachedTwiceIsRefusedInsteadOfOverrunning) {
  // The only element sits in the primary storyline twice.
  const TimelineFixture fixture{{{0, 0}}, {std::nullopt}, {}};
  // One storyline and one element allow 4 tokens, while visiting the element twice would write 6.
  // The builder has to fail rather than emit the extra pair.
  EXPECT_THROW((void)fixture.chunks(), TimelineModelException);
}

TEST(OwnershipEulerTest, TokenEncoding) {
  // An element's tokens are slot x 2 for enter and slot x 2 + 1 for exit, with the generation
  // kept. Storyline tokens use the same doubling on top of 0x40000000, so the two kinds cannot
  // collide while slots stay in range.
  EXPECT_EQ(elementEnterToken(ElementHandle(5, 3)), ElementHandle(10, 3));
  EXPECT_EQ(elementExitToken(ElementHandle(5, 3)), ElementHandle(11, 3));
  EXPECT_EQ(storylineEnterToken(sl(2)), ElementHandle(0x40000004, 1));
  EXPECT_EQ(storylineExitToken(sl(2)), ElementHandle(0x40000005, 1));
  EXPECT_EQ(elementFromEnterToken(ElementHandle(10, 3)), ElementHandle(5, 3));
  // Only an element's enter token decodes to an element; an exit token and both storyline tokens
  // give nullopt.
  EXPECT_EQ(elementFromEnterToken(ElementHandle(11, 3)), std::nullopt);
  EXPECT_EQ(elementFromEnterToken(ElementHandle(0x40000004, 1)), std::nullopt);
  EXPECT_EQ(elementFromEnterToken(ElementHandle(0x40000005, 1)), std::nullopt);
  EXPECT_EQ(elementEnterToken(ElementHandle((1 << 29) - 1, 1)).slot(), (1 << 30) - 2);
  // Doubling 2^29 would give 2^30, which is 0x40000000, the first storyline token. For a storyline
  // the same slot would reach 2^31 and leave the 32-bit range, so both encoders throw.
  EXPECT_THROW((void)elementEnterToken(ElementHandle(1 << 29, 1)), RangeFailure);
  EXPECT_THROW((void)storylineExitToken(storylineHandleAt(1 << 29)), RangeFailure);
}

// Primary [0, 1, 2]; element 1 anchors 3 and 4.
OwnershipEulerEditor movesFixture() {
  const TimelineFixture fixture{{{0, 1, 2}}, {{}, {}, {}, {}, {}}, {{1, 3}, {1, 4}}};
  return OwnershipEulerEditor::build(fixture.chunks());
}

TEST(OwnershipEulerTest, MovesAtTheRunsOwnEdgesLeaveTheOrderAndInsideFails) {
  // The tour is sin(0) in(0) out(0) in(1) in(3) out(3) in(4) out(4) out(1) in(2) out(2) sout(0),
  // so element 1 covers [3, 9). in(1) at 3 and in(2) at 9 are its two edges, where a move changes
  // nothing.
  for (const ElementHandle token : {in(1), in(2)}) {
    OwnershipEulerEditor editor = movesFixture();
    const auto before = tokensOf(editor);
    editor.moveElementRangeBefore(token, el(1), el(1));
    EXPECT_EQ(tokensOf(editor), before);
  }
  // These targets sit at 4, 5, 7 and 8, strictly inside [3, 9). out(1) belongs to them because
  // inserting before it would make element 1 its own last child.
  for (const ElementHandle token : {in(3), out(3), out(4), out(1)}) {
    OwnershipEulerEditor editor = movesFixture();
    const auto before = tokensOf(editor);
    try {
      editor.moveElementRangeBefore(token, el(1), el(1));
      FAIL() << "moved inside itself";
    } catch (const StateFailure& failure) {
      EXPECT_EQ(failure.message(), "ownership move would place a subtree inside itself");
    }
    // The check has to come before the subtree is cut out, since a refused move must leave the
    // tour as it was.
    EXPECT_EQ(tokensOf(editor), before);
  }
}

TEST(OwnershipEulerTest, MovesReorderSubtrees) {
  OwnershipEulerEditor editor = movesFixture();
  editor.moveElementToStoryline(sout(0), el(0));  // to the end of the primary storyline
  EXPECT_EQ(tokensOf(editor), (std::vector<ElementHandle>{sin(0), in(1), in(3), out(3), in(4), out(4), out(1), in(2),
                                                          out(2), in(0), out(0), sout(0)}));
  editor.moveElementUnderAnchor(el(2), el(3));  // 3 becomes 2's last child
  EXPECT_TRUE(editor.isAncestor(el(2), el(3)));
  EXPECT_FALSE(editor.isAncestor(el(1), el(3)));
  // The two ends must be siblings with the first one earlier in the tour: everything from in(2) to
  // out(0) moves as one run, including element 3, which is now nested in 2.
  editor.moveElementRangeBefore(in(1), el(2), el(0));  // [2, 0] before 1
  EXPECT_EQ(tokensOf(editor), (std::vector<ElementHandle>{sin(0), in(2), in(3), out(3), out(2), in(0), out(0), in(1),
                                                          in(4), out(4), out(1), sout(0)}));
  // Weights travel with their tokens.
  const std::vector<ElementHandle> all{el(0), el(1), el(2)};
  // Element 2 is missing although element 3 was moved under it. Moves carry weights along but do
  // not set them; that takes a separate call to setHasOutgoingConnections.
  EXPECT_EQ(editor.anchorsInElementSubtrees(all), std::vector<ElementHandle>{el(1)});
}

TEST(OwnershipEulerTest, InsertAndAnchorWeights) {
  OwnershipEulerEditor editor = movesFixture();
  const std::vector<ElementHandle> added{el(7), el(8)};
  editor.insertElementsBefore(in(2), added);
  editor.insertElementBefore(out(7), el(9));  // 9 becomes 7's child
  editor.insertElementsBefore(in(0), std::vector<ElementHandle>{});
  EXPECT_TRUE(editor.isAncestor(el(7), el(9)));
  // An element without children spans 2 tokens, so this shows that 8 directly precedes 2 and that
  // the given order 7, 8 was kept.
  EXPECT_EQ(editor.elementInterval(el(8)).start + 2, editor.elementInterval(el(2)).start);

  editor.setHasOutgoingConnections(el(9), true);
  editor.setHasOutgoingConnections(el(1), false);
  editor.setHasOutgoingConnections(el(0), true);
  // Results come in tour order, so 0 precedes 9, which is nested in 7. Element 1 lies in the range
  // as well but its weight was cleared.
  EXPECT_EQ(editor.anchorsInElementRange(el(0), el(2)), (std::vector<ElementHandle>{el(0), el(9)}));
  // The count takes the first element's own weight and a nested anchor's.
  EXPECT_EQ(editor.anchorCountInElementRange(el(0), el(2)), 2);
  EXPECT_EQ(editor.anchorCountInElementRange(el(7), el(8)), 1);
  EXPECT_EQ(editor.anchorCountInElementRange(el(8), el(2)), 0);
  const std::vector<ElementHandle> touching{el(9), el(7), el(8)};
  // Element 9 is asked for directly and again through 7, and must still be listed once.
  EXPECT_EQ(editor.anchorsInElementSubtrees(touching), std::vector<ElementHandle>{el(9)});
  // The root's span is the sum of the weights in the tour, here those of elements 0 and 9.
  EXPECT_EQ(editor.root()->span(), 2);
}

TEST(OwnershipEulerTest, RemovedSubtreesAreDetachedAcrossFreeze) {
  OwnershipEulerEditor editor = movesFixture();
  editor.removeElementRange(el(1), el(1));
  EXPECT_EQ(tokensOf(editor), (std::vector<ElementHandle>{sin(0), in(0), out(0), in(2), out(2), sout(0)}));
  // Removing element 1 takes its children 3 and 4 with it, and their lookups must give nullopt,
  // not a stale position.
  for (const std::int32_t e : {1, 3, 4}) EXPECT_EQ(editor.elementIntervalIfAttached(el(e)), std::nullopt) << e;
  EXPECT_EQ(editor.elementIntervalIfAttached(el(2)), (RopeInterval{3, 5}));
  EXPECT_EQ(editor.elementIntervalIfAttached(el(42)), std::nullopt);  // never in the tour
  EXPECT_THROW((void)editor.elementInterval(el(42)), StateFailure);

  const OwnershipEulerState frozen = editor.freeze();
  // The frozen state must carry enough to find positions again in a new editor, and removed
  // elements must stay detached there. The first editor remains readable after freeze.
  const OwnershipEulerEditor reopened(frozen, RopeEditor::kStorylineLeafCapacity);
  EXPECT_EQ(tokensOf(reopened), tokensOf(editor));
  EXPECT_EQ(reopened.elementIntervalIfAttached(el(3)), std::nullopt);
  EXPECT_EQ(reopened.elementInterval(el(2)), (RopeInterval{3, 5}));
  EXPECT_FALSE(OwnershipEulerState::empty().root);
}

TEST(OwnershipEulerTest, StorylineMoves) {
  // Primary [0, 1]; storyline 1 holds [2] and is, for now, a registry storyline.
  const TimelineFixture fixture{{{0, 1}, {2}}, {{}, {}, {}}, {}};
  OwnershipEulerEditor editor = OwnershipEulerEditor::build(fixture.chunks());
  editor.moveStorylineUnderContainer(el(1), sl(1));
  EXPECT_TRUE(editor.isAncestor(el(1), el(2)));
  try {
    // Storyline 1 holds element 2, so putting it under that element would close a loop.
    editor.moveStorylineUnderContainer(el(2), sl(1));
    FAIL() << "moved inside itself";
  } catch (const StateFailure& failure) {
    EXPECT_EQ(failure.message(), "ownership move would place a Storyline inside itself");
  }
  editor.moveStorylineToRegistry(sl(1));
  editor.insertRegistryStoryline(sl(5));
  // Moving to the registry places the storyline after the existing roots, and the new storyline 5
  // enters behind it as an empty enter and exit pair.
  EXPECT_EQ(tokensOf(editor), (std::vector<ElementHandle>{sin(0), in(0), out(0), in(1), out(1), sout(0), sin(1), in(2),
                                                          out(2), sout(1), sin(5), sout(5)}));
}

// Random moves against a plain list of tokens, on small leaves so moves cross pages.
TEST(OwnershipEulerTest, RandomMovesMatchAListModel) {
  constexpr std::int32_t kElements = 200;
  TimelineFixture fixture;
  fixture.members.push_back({});
  for (std::int32_t e = 0; e < kElements; ++e) {
    fixture.members[0].push_back(e);
    fixture.containers.emplace_back();
  }
  const OwnershipEulerState state = OwnershipEulerEditor::build(fixture.chunks()).freeze();
  // The state is reopened with a leaf capacity of 4 so that the moves split and join many leaves.
  OwnershipEulerEditor editor(state, 4);
  std::vector<ElementHandle> model = tokensOf(editor);
  std::mt19937 random(7);
  const auto indexIn = [&](ElementHandle token) {
    return static_cast<std::int64_t>(std::ranges::find(model, token) - model.begin());
  };
  for (int step = 0; step < 300; ++step) {
    const auto pick = [&] { return el(static_cast<std::int32_t>(random() % kElements)); };
    const ElementHandle element = pick();
    // An enter token as target puts the element in front of the picked one; an exit token makes it
    // the last child of the picked one. That is how the flat start grows nested subtrees.
    const ElementHandle target = random() % 2 ? in(pick().slot()) : out(pick().slot());
    const std::int64_t s = indexIn(elementEnterToken(element));
    const std::int64_t e = indexIn(elementExitToken(element)) + 1;
    const std::int64_t d = indexIn(target);
    // Both edges are allowed and do nothing. Picking the element's own exit token gives d = e - 1,
    // which is inside and must be refused.
    if (s < d && d < e) {
      EXPECT_THROW(editor.moveElementToStoryline(target, element), StateFailure);
    } else {
      editor.moveElementToStoryline(target, element);
      std::vector<ElementHandle> run(model.begin() + s, model.begin() + e);
      model.erase(model.begin() + s, model.begin() + e);
      // Erasing the run shifts later positions left by its length. With s = 3, e = 5 and d = 9 the
      // run goes back in at 7, while a target at or before s keeps its index.
      const std::int64_t at = d > s ? d - (e - s) : d;
      model.insert(model.begin() + at, run.begin(), run.end());
    }
    ASSERT_EQ(tokensOf(editor), model) << "step " << step;
  }
  // A tree whose height grew with the number of moves would pass 20 well before step 300, so this
  // checks that it stays balanced.
  EXPECT_LE(editor.root()->height(), 20);
  for (std::int32_t e = 0; e < kElements; ++e) {
    const RopeInterval interval = editor.elementInterval(el(e));
    ASSERT_EQ(interval.start, indexIn(in(e)));
    ASSERT_EQ(interval.end, indexIn(out(e)) + 1);
  }
}

}  // namespace
}  // namespace velmor::timeline
