/*
 * Drives a TimelineKernel through random transactions while a test watches. round() forks the
 * current version, draws edits from operations_, then publishes or rolls back; after a publish it
 * may also undo or redo. The edits choose their targets from dto_ and query_, a snapshot of the
 * current version that check() renews through refresh() after a publish, undo or redo. A change
 * runs in a fixed order: announce(), the kernel's move, then check(). When something fails,
 * recentLog() tells which steps led up to it.
 */
#pragma once
// A seeded random walk over every editing operation: transactions of a few edits, published or
// rolled back, with undo and redo between them. Refusals are part of the walk (a random edit is
// often invalid). An observer hears of every change of the current version twice: before the
// kernel moves (with the version it moves to) and after; the kernel walk checks consistency after
// each, the layout walk advances its layouts alongside.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consistency.hpp"
#include "test_view.hpp"
#include "transaction_fixture.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline::kernel_test {

// Above this many members in main, the operations that ask crowded() do nothing. It is a soft
// limit: the size is read from the published version, so at exactly 40 members the edits of one
// transaction can still add more.
inline constexpr std::int64_t kEditWalkMaxMembers = 40;

struct EditWalkObserver {
  // Called while the kernel still stands on `from`.
  std::function<void(const TimelineVersionRef& from, const TimelineVersionRef& to)> beforeChange;
  std::function<void()> afterChange;
  // Export, re-import and check the kernel after every change.
  bool checkKernel = true;
  // Adds to the starting timeline.
  std::function<void(Builder&)> extendStart;
};

// Owns the kernel under test and the random source. The entries of operations_ take the walk as a
// parameter instead of capturing it, and being written inside the class they can use its private
// picks.
class EditWalk {
 public:
  // start() gets observer_ and not the parameter, which has been moved from by then. This works
  // because observer_ is declared before kernel_ and so is initialized first.
  explicit EditWalk(std::uint64_t seed, EditWalkObserver observer = {})
      : rng_(seed), observer_(std::move(observer)), kernel_(start(observer_)) {
    refresh();
  }

  // One round: a transaction of one to three edits, then publish, roll back, undo or redo.
  void round() {
    // The fork and the picks describe the same version, since check() refreshes them after a
    // change. A second or third edit still picks from that version, not from what the edits before
    // it made.
    TimelineTransaction t = kernel_.forkVersion(kernel_.current());
    const int edits = 1 + below(3);
    for (int i = 0; i < edits; ++i) {
      const auto& [name, edit] = operations_[static_cast<std::size_t>(below(operations_.size()))];
      // The name goes in before the edit runs, so log_.back() is this edit's entry when a refusal
      // is noted, and the log ends with the running edit if something else is thrown.
      log_.push_back(name);
      ++attempts_;
      try {
        t.runAtomically([&] { edit(*this, t); });
        // Counts edits that returned without a refusal, including those that found nothing to work
        // on and returned early.
        ++succeeded_[name];
      } catch (const TimelineFailure& e) {
        // A TimelineFailure is a normal answer to a random edit. PreconditionFailure does not
        // derive from it, so it is not counted here and leaves round().
        ++refused_;
        log_.back() += "(refused: " + e.message() + ")";
      }
    }
    // One draw decides the ending: 0 rolls back, 1 publishes and then undoes, 2 publishes and then
    // redoes if there is a version to redo, and the other 17 values just publish.
    const int ending = below(20);
    if (ending == 0) {
      t.rollback();
      log_.push_back("rollback");
    } else {
      const TimelineVersionRef target = t.finishPreview();
      // Must come before publishPreview(), because announce() passes kernel_.current() as the
      // version being left.
      announce(target);
      kernel_.publishPreview(target);
      log_.push_back("publish");
      check();
    }
    if (ending == 1 && kernel_.undoVersion()) {
      announce(kernel_.undoVersion());
      kernel_.undo();
      log_.push_back("undo");
      check();
    }
    if (ending == 2 && kernel_.redoVersion()) {
      announce(kernel_.redoVersion());
      kernel_.redo();
      log_.push_back("redo");
      check();
    }
    // A round adds at most five entries: three edits, a publish and an undo or redo. So the log
    // peaks at 45 and is then cut to 25, which keeps the latest rounds for recentLog().
    if (log_.size() > 40) log_.erase(log_.begin(), log_.begin() + 20);
  }

  [[nodiscard]] TimelineKernel& kernel() noexcept { return kernel_; }
  [[nodiscard]] std::int64_t attempts() const noexcept { return attempts_; }
  [[nodiscard]] std::int64_t refused() const noexcept { return refused_; }
  [[nodiscard]] const std::map<std::string, std::int64_t>& succeeded() const noexcept { return succeeded_; }
  [[nodiscard]] std::vector<std::string> operationNames() const {
    std::vector<std::string> names;
    for (const auto& op : operations_) names.push_back(op.first);
    return names;
  }
  [[nodiscard]] std::string recentLog() const {
    std::string text;
    for (const std::string& s : log_) text += s + " ";
    return text;
  }

 private:
  using Edit = std::function<void(EditWalk&, TimelineTransaction&)>;

  static TimelineKernel start(const EditWalkObserver& observer) {
    kernel_test::Builder b = kernel_test::richTimeline();
    // A serial definition shown by a container, and media on both sides of every main clip.
    b.storyline("inner", {"i1", "i2"}).clip("i1", 60).clip("i2", 60).container("box", "inner", 120);
    for (StorylineDto& s : b.storylines) {
      if (s.id().value() != "main") continue;
      std::vector<ElementId> ids = s.elementIds();
      ids.insert(ids.end() - 1, ElementId("box"));
      s = StorylineDto(s.id(), std::move(ids), s.timeDomain());
    }
    // Each clip uses source ticks 1000 to 1200 of media 0 to 5000, which leaves 1000 ticks before
    // it and 3800 after it for trims and media-handle transitions. Inserted one by one before the
    // last member, they stand in order m0 to m3 after box.
    for (int i = 0; i < 4; ++i) {
      const std::string id = "m" + std::to_string(i);
      b.clipAt(id, 1000, 200, 200, {.mediaRange = TimeRange(T(0), T(5000))});
      for (StorylineDto& s : b.storylines) {
        if (s.id().value() != "main") continue;
        std::vector<ElementId> ids = s.elementIds();
        ids.insert(ids.end() - 1, ElementId(id));
        s = StorylineDto(s.id(), std::move(ids), s.timeDomain());
      }
    }
    if (observer.extendStart) observer.extendStart(b);
    return TimelineKernel::importDto(b.dto());
  }

  // Each check also shows that a version seen before (undo and redo return to them) still
  // exports what it exported then.
  void announce(const TimelineVersionRef& target) {
    if (observer_.beforeChange) observer_.beforeChange(kernel_.current(), target);
  }

  void check() {
    if (observer_.afterChange) observer_.afterChange();
    if (!observer_.checkKernel) {
      refresh();
      return;
    }
    const TimelineVersionRef& now = kernel_.current();
    // When an undo or redo brings back a remembered version, its old export must still match.
    // After publishing A and then B, an undo makes A current, and the DTO stored when A was
    // published is compared with the kernel as it is now.
    for (const auto& [version, dto] : seen_) {
      if (version == now) {
        EXPECT_TRUE(kernel_.matchesDto(dto)) << "a published version changed";
      }
    }
    // The picks' export serves the check too: exporting a version twice costs a tenth of the walk.
    refresh();
    kernel_test::expectConsistent(kernel_, dto_);
    seen_.emplace_back(now, dto_);
    if (seen_.size() > 8) seen_.pop_front();
  }

  // dto_ and query_ must be renewed together, because handleOf() looks up ids from dto_ in query_.
  // The picks hand out references into dto_, and query_ points into the current version, so none
  // of these may be kept across this call.
  void refresh() {
    dto_ = kernel_.exportDto();
    query_ = &kernel_.current()->sharedQuery();
  }

  // Gives 0 to n - 1 and needs n above 0, because n - 1 would wrap round to the largest size_t.
  // storyline() and element() therefore rely on the timeline having at least one of each.
  int below(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }
  // Both ends are included. An empty range gives lo without a draw, so for a storyline with no
  // members between(0, -1) gives index 0, and the kernel gets to judge the edit.
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return hi < lo ? lo : std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  bool coin() { return below(2) == 0; }
  // The counter does not go back after a refusal or a rollback, so the walk hands out no id twice.
  std::string fresh() { return "n" + std::to_string(serial_++); }

  // ---- Picks from the current version (a transaction's own edits may make them stale) --------
  const StorylineDto& storyline() {
    return dto_.storylines()[static_cast<std::size_t>(below(dto_.storylines().size()))];
  }
  const StorylineDto& storylineNamed(const std::string& id) {
    for (const StorylineDto& s : dto_.storylines()) {
      if (s.id().value() == id) return s;
    }
    return dto_.storylines().front();
  }
  // The lookup is dereferenced without a test, so the storyline must be in the current version.
  // One created in the open transaction is reached through the handle that createStoryline()
  // returned.
  StorylineHandle handleOf(const StorylineDto& s) {
    return *kernel_.current()->roots().storylineIds.find(s.id().value());
  }
  ElementHandle handleOf(const ElementId& id) { return *query_->elementById(id); }
  const ElementDto& element() { return dto_.elements()[static_cast<std::size_t>(below(dto_.elements().size()))]; }
  std::optional<ElementId> member(const StorylineDto& s) {
    if (s.elementIds().empty()) return std::nullopt;
    return s.elementIds()[static_cast<std::size_t>(below(s.elementIds().size()))];
  }
  const ConnectionDto* connection() {
    if (dto_.connections().empty()) return nullptr;
    return &dto_.connections()[static_cast<std::size_t>(below(dto_.connections().size()))];
  }
  const ElementDto* container() {
    std::vector<const ElementDto*> found;
    for (const ElementDto& e : dto_.elements()) {
      if (e.containerStorylineId()) found.push_back(&e);
    }
    return found.empty() ? nullptr : found[static_cast<std::size_t>(below(found.size()))];
  }
  // This is the length in the published version. An earlier edit of the same transaction may have
  // changed it, and a time drawn from it can then be out of range and be refused.
  std::int64_t durationOf(const ElementId& id) { return query_->element(handleOf(id)).duration(); }
  bool crowded() { return static_cast<std::int64_t>(storylineNamed("main").elementIds().size()) > kEditWalkMaxMembers; }

  // Source and timeline length are equal, so the clip plays at normal speed. Starting at 1000 of
  // media 0 to 5000, it has spare media on both sides.
  ElementDto clip(std::int64_t duration, RationalTime parallelOffset = RationalTime::zero()) {
    return ElementDto(ElementId(fresh()), ElementStructure::content, TimeRange(T(1000), T(duration)), T(duration),
                      {.mediaRange = TimeRange(T(0), T(5000)), .parallelOffset = parallelOffset});
  }
  std::vector<ConnectionId> someConnections() {
    std::vector<ConnectionId> ids;
    for (int i = 0, n = 1 + below(3); i < n; ++i) {
      if (const ConnectionDto* c = connection()) ids.push_back(c->id());
    }
    return ids;
  }

  // ---- The operations -------------------------------------------------------------------------
  const std::vector<std::pair<std::string, Edit>> operations_ = {
      {"insertPayload",
       [](EditWalk& w, TimelineTransaction& t) {
         if (w.crowded()) return;
         const StorylineDto& s = w.storyline();
         const bool parallel = s.timeDomain() != TimeDomain::serial;
         t.insertPayload(w.clip(w.between(20, 300), parallel ? T(w.between(0, 50)) : RationalTime::zero()),
                         w.between(0, static_cast<std::int64_t>(s.elementIds().size())), w.handleOf(s));
       }},
      {"append",
       [](EditWalk& w, TimelineTransaction& t) {
         if (w.crowded()) return;
         t.append(w.clip(w.between(20, 300)), w.handleOf(w.storyline()));
       }},
      {"splice",
       [](EditWalk& w, TimelineTransaction& t) {
         const StorylineDto& from = w.storyline();
         const StorylineDto& to = w.coin() ? from : w.storyline();
         const auto n = static_cast<std::int64_t>(from.elementIds().size());
         // The count is not fitted to the source: with five members, a start at 4 and a count of 2
         // ask for one more than is left. The target index is drawn from the size before anything
         // moves, even within one storyline.
         t.splice(w.between(1, 2), w.handleOf(to), w.between(0, static_cast<std::int64_t>(to.elementIds().size())),
                  w.handleOf(from), w.between(0, n - 1));
       }},
      {"erase",
       [](EditWalk& w, TimelineTransaction& t) {
         const StorylineDto& s = w.storyline();
         t.erase(w.between(0, static_cast<std::int64_t>(s.elementIds().size()) - 1), w.handleOf(s));
       }},
      {"eraseConnected",
       [](EditWalk& w, TimelineTransaction& t) {
         if (const ConnectionDto* c = w.connection()) t.eraseConnected(c->id());
       }},
      {"insertEditAtTime",
       [](EditWalk& w, TimelineTransaction& t) {
         if (w.crowded()) return;
         const StorylineDto& s = w.coin() ? w.storylineNamed("main") : w.storyline();
         const std::int64_t span = w.query_->storylineSpan(w.handleOf(s));
         t.insertEditAtTime(w.clip(w.between(20, 200)), ElementId(w.fresh()), T(w.between(0, span + 30)),
                            ElementId(w.fresh()), w.handleOf(s));
       }},
      {"blade",
       [](EditWalk& w, TimelineTransaction& t) {
         if (w.crowded()) return;
         const auto id = w.member(w.coin() ? w.storylineNamed("main") : w.storyline());
         if (!id) return;
         // The range 1 to length - 1 lies strictly inside the clip. A clip of one tick has no such
         // place, and between(1, 0) then gives 1, which is its end.
         t.blade(T(w.between(1, w.durationOf(*id) - 1)), w.handleOf(*id), ElementId(w.fresh()));
       }},
      {"bladeConnected",
       [](EditWalk& w, TimelineTransaction& t) {
         const ConnectionDto* c = w.connection();
         if (!c) return;
         const ElementHandle target = w.handleOf(c->targetId());
         const std::int64_t at = w.between(1, w.durationOf(c->targetId()) - 1);
         // The second half needs an anchor at the timeline position of the cut. If the target
         // starts at 70 and is cut at 30, the tick is 100, and storylineEditPoint() tells which
         // member of main lies there and how far in. Another point would be refused, as it breaks
         // the through edit.
         const std::int64_t tick = w.query_->absoluteStart(target) + at;
         const StorylineEditPoint point = w.query_->storylineEditPoint(w.handleOf(w.storylineNamed("main")), tick);
         if (!point.element) return;
         t.bladeConnected(T(at), c->id(), *point.element, T(point.offset), ConnectionId(w.fresh()),
                          ElementId(w.fresh()));
       }},
      {"retimePlayback",
       [](EditWalk& w, TimelineTransaction& t) {
         const ElementDto& e = w.element();
         const std::int64_t d = w.durationOf(e.id());
         std::vector<RetimeSegmentDto> warp;
         // One segment plays the whole clip at a new speed: with d = 100, a length of 50 doubles
         // it and 200 halves it. Two segments play 0 to s and then go on to d or run back to 0,
         // which is refused when a connection point would be passed twice.
         if (w.coin()) {
           warp.emplace_back(T(w.between(1, 2 * d)), T(0), T(d));
         } else {
           const std::int64_t s = w.between(1, d - 1);
           warp.emplace_back(T(w.between(1, d)), T(0), T(s));
           warp.emplace_back(T(w.between(1, d)), T(s), T(w.coin() ? d - s : -s));
         }
         t.retimePlayback(w.handleOf(e.id()), warp);
       }},
      {"setRetimeMap",
       [](EditWalk& w, TimelineTransaction& t) {
         const ElementRecord& r = w.query_->element(w.handleOf(w.element().id()));
         if (r.duration() < 2) return;
         // The segments must add up to the element's duration. With duration and source both 100,
         // d1 = 30 and x = 80, the first 30 ticks play 80 source ticks and the other 70 play 20.
         // An x of 0 freezes the first part.
         const std::int64_t d1 = w.between(1, r.duration() - 1);
         const std::int64_t x = w.between(0, r.sourceDuration());
         const std::vector<RetimeSegmentDto> map{
             RetimeSegmentDto(T(d1), T(r.sourceStart()), T(x)),
             RetimeSegmentDto(T(r.duration() - d1), T(r.sourceStart() + x), T(r.sourceDuration() - x))};
         t.setRetimeMap(w.handleOf(r.id()), map);
       }},
      {"setContainerRetimeMap",
       [](EditWalk& w, TimelineTransaction& t) {
         const ElementDto* c = w.container();
         if (!c) return;
         const ElementRecord& r = w.query_->element(w.handleOf(c->id()));
         const std::vector<RetimeSegmentDto> map{
             RetimeSegmentDto(T(w.between(1, 2 * r.duration())), T(r.sourceStart()), T(r.sourceDuration()))};
         t.setContainerRetimeMap(w.handleOf(c->id()), map);
       }},
      {"setParallelOffset",
       [](EditWalk& w, TimelineTransaction& t) {
         const auto id = w.member(w.storyline());
         if (id) t.setParallelOffset(w.handleOf(*id), T(w.between(0, 60)));
       }},
      {"setPayloadRef",
       [](EditWalk& w, TimelineTransaction& t) {
         t.setPayloadRef(w.handleOf(w.element().id()), PayloadRef("p" + std::to_string(w.between(0, 9))));
       }},
      {"connectEdit",
       [](EditWalk& w, TimelineTransaction& t) {
         if (w.crowded()) return;
         const auto anchor = w.member(w.storylineNamed("main"));
         if (!anchor) return;
         const std::int64_t d = w.between(10, 100);
         t.connectEdit(w.handleOf(*anchor), T(w.between(0, w.durationOf(*anchor))), ConnectionId(w.fresh()), w.clip(d),
                       w.coin() ? ConnectionSide::above : ConnectionSide::below, T(w.between(0, d)));
       }},
      {"rippleTrim",
       [](EditWalk& w, TimelineTransaction& t) {
         // Drawing up to twice the length makes the trim shorten or lengthen; lengthening is
         // refused where the media runs out.
         const ElementDto& e = w.element();
         t.rippleTrim(w.handleOf(e.id()), T(w.between(1, 2 * w.durationOf(e.id()))));
       }},
      {"rippleTrimStart",
       [](EditWalk& w, TimelineTransaction& t) {
         const ElementDto& e = w.element();
         t.rippleTrimStart(w.handleOf(e.id()), T(w.between(1, 2 * w.durationOf(e.id()))));
       }},
      {"trimConnectedStart",
       [](EditWalk& w, TimelineTransaction& t) {
         if (const ConnectionDto* c = w.connection()) {
           t.trimConnectedStart(w.handleOf(c->targetId()), T(w.between(1, 2 * w.durationOf(c->targetId()))));
         }
       }},
      {"trimContainerView",
       [](EditWalk& w, TimelineTransaction& t) {
         if (const ElementDto* c = w.container()) {
           t.trimContainerView(w.handleOf(c->id()), T(w.between(1, 2 * w.durationOf(c->id()))));
         }
       }},
      {"setDuration",
       [](EditWalk& w, TimelineTransaction& t) {
         const ElementDto& e = w.element();
         t.setDuration(w.handleOf(e.id()), T(w.between(1, 2 * w.durationOf(e.id()))));
       }},
      {"setTransitionBoundary",
       [](EditWalk& w, TimelineTransaction& t) {
         const StorylineDto& s = w.storylineNamed("main");
         const auto n = static_cast<std::int64_t>(s.elementIds().size());
         // Boundary 0 lies before the first member and boundary n after the last, so idAt gives no
         // element on the outer side. With n = 5 and right = 5, the left element is member 4 and
         // there is no right one.
         const std::int64_t right = w.between(0, n);
         const auto idAt = [&](std::int64_t i) {
           return i < 0 || i >= n ? std::nullopt
                                  : std::optional(w.handleOf(s.elementIds()[static_cast<std::size_t>(i)]));
         };
         const bool overlap = w.coin();
         detail::TestView::setTransitionBoundary(
             t, {.id = TransitionId(w.fresh()),
                 .storyline = w.handleOf(s),
                 .left = idAt(right - 1),
                 .right = idAt(right),
                 .duration = T(w.between(2, 20)),
                 .startOffset = T(overlap ? 0 : -w.between(0, 10)),
                 .timing = overlap ? TransitionTiming::overlap : TransitionTiming::mediaHandles});
       }},
      {"removeTransition",
       [](EditWalk& w, TimelineTransaction& t) {
         if (w.dto_.transitions().empty()) return;
         t.removeTransition(w.dto_.transitions()[static_cast<std::size_t>(w.below(w.dto_.transitions().size()))].id());
       }},
      {"link",
       [](EditWalk& w, TimelineTransaction& t) {
         const auto anchor = w.member(w.storylineNamed("main"));
         const auto target = w.member(w.storyline());
         if (!anchor || !target) return;
         t.link({.anchor = w.handleOf(*anchor),
                 .anchorTime = T(w.between(0, w.durationOf(*anchor))),
                 .id = ConnectionId(w.fresh()),
                 .orderBoundary = {std::nullopt, std::nullopt, w.coin() ? 1 : -1},
                 .side = w.coin() ? ConnectionSide::above : ConnectionSide::below,
                 .target = w.handleOf(*target),
                 .targetTime = T(w.between(0, w.durationOf(*target)))});
       }},
      {"unlink",
       [](EditWalk& w, TimelineTransaction& t) {
         const ConnectionDto* c = w.connection();
         if (!c) return;
         const StorylineDto& s = w.coin() ? w.storylineNamed("main") : w.storyline();
         t.unlink(c->id(), w.handleOf(s), w.between(0, static_cast<std::int64_t>(s.elementIds().size())));
       }},
      {"reanchor",
       [](EditWalk& w, TimelineTransaction& t) {
         const ConnectionDto* c = w.connection();
         const auto anchor = w.member(w.storylineNamed("main"));
         if (!c || !anchor) return;
         t.reanchor(w.handleOf(*anchor), T(w.between(0, w.durationOf(*anchor))), c->id(), w.coin());
       }},
      {"setConnectionPlacement",
       [](EditWalk& w, TimelineTransaction& t) {
         const ConnectionDto* c = w.connection();
         if (!c) return;
         t.setConnectionPlacement(w.handleOf(c->anchorId()), T(w.between(0, w.durationOf(c->anchorId()))), c->id(),
                                  T(w.between(0, w.durationOf(c->targetId()))));
       }},
      {"moveSparseConnectionOrder",
       [](EditWalk& w, TimelineTransaction& t) {
         const std::vector<ConnectionId> ids = w.someConnections();
         t.moveSparseConnectionOrder({std::nullopt, std::nullopt, w.coin() ? 1 : -1}, ids,
                                     w.coin() ? ConnectionSide::above : ConnectionSide::below);
       }},
      {"permuteConnectionOrder",
       [](EditWalk& w, TimelineTransaction& t) {
         const std::vector<ConnectionId> ids = w.someConnections();
         t.permuteConnectionOrder(ids);
       }},
      {"createStoryline",
       [](EditWalk& w, TimelineTransaction& t) {
         if (w.dto_.storylines().size() > 12) return;
         const StorylineHandle s = t.createStoryline(StorylineId(w.fresh()));
         t.append(w.clip(w.between(20, 100)), s);
       }},
      {"setContainerView",
       [](EditWalk& w, TimelineTransaction& t) {
         if (const ElementDto* c = w.container()) {
           const std::int64_t start = TimelineClock::toTicks(c->sourceRange().start());
           t.setContainerView(w.handleOf(c->id()),
                              TimeRange(T(start + w.between(-5, 5)), T(w.between(1, w.durationOf(c->id()) + 20))));
         }
       }},
      {"setParameterCurve",
       [](EditWalk& w, TimelineTransaction& t) {
         const ElementDto& e = w.element();
         const ElementRecord& r = w.query_->element(w.handleOf(e.id()));
         // Keyframes are placed in source time, so the first stands at the source start. The
         // second comes 1 to 50 ticks later, which keeps the times rising. With three curve names,
         // later edits often meet an existing curve.
         t.setParameterCurve(
             w.handleOf(e.id()),
             kernel_test::curve(
                 "k" + std::to_string(w.between(0, 2)),
                 {ParameterKeyframeDto(T(r.sourceStart()), 1.0, ParameterInterpolation::linear),
                  ParameterKeyframeDto(T(r.sourceStart() + w.between(1, 50)), 2.0, ParameterInterpolation::hold)}));
       }},
      {"removeParameterCurve",
       [](EditWalk& w, TimelineTransaction& t) {
         t.removeParameterCurve(w.handleOf(w.element().id()), "k" + std::to_string(w.between(0, 2)));
       }},
      {"moveParameterKeyframe",
       [](EditWalk& w, TimelineTransaction& t) {
         const ElementDto& e = w.element();
         if (e.parameters().empty()) return;
         // A shift of up to 5 ticks can put the first keyframe on or past the second, which may be
         // just 1 tick away.
         const ParameterCurveDto& c = e.parameters().front();
         if (c.keyframes().empty()) return;
         t.moveParameterKeyframe(w.handleOf(e.id()), c.definition().id(), c.keyframes().front().sourceTime(),
                                 c.keyframes().front().sourceTime() + T(w.between(-5, 5)));
       }},
      {"removeParameterKeyframe",
       [](EditWalk& w, TimelineTransaction& t) {
         const ElementDto& e = w.element();
         if (e.parameters().empty()) return;
         const ParameterCurveDto& c = e.parameters().back();
         if (c.keyframes().empty()) return;
         t.removeParameterKeyframe(w.handleOf(e.id()), c.definition().id(), c.keyframes().back().sourceTime());
       }},
  };

  // A seed repeats its walk within one build but not across toolchains: the standard fixes the
  // engine's output, while the distributions and the order in which call arguments draw are left
  // to the implementation.
  std::mt19937_64 rng_;
  EditWalkObserver observer_;
  TimelineKernel kernel_;
  TimelineDto dto_ = kernel_test::Builder{}.storyline("main", {}).dto();
  const TimelineQuery* query_ = nullptr;
  std::int64_t serial_ = 0;
  std::int64_t attempts_ = 0;
  std::int64_t refused_ = 0;
  std::map<std::string, std::int64_t> succeeded_;
  std::vector<std::string> log_;
  // Versions with the export taken when they became current, oldest first. A version reached again
  // by undo or redo gets a further entry.
  std::deque<std::pair<TimelineVersionRef, TimelineDto>> seen_;
};

}  // namespace velmor::timeline::kernel_test
