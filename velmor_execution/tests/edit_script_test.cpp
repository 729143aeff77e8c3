// A seeded script of kernel edits: after every edit the compiled plan and the patch from the last
// plan pass the engine's parameter validation, decoders and plan validation, and the patch applied
// to the engine's installed plan gives exactly the next plan.
#include "support/engine_check.hpp"
#include "support/execution_fixture.hpp"

#include <velmor_execution/execution_error.hpp>
#include <velmor_playback_contract/plan_installation.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/failures.hpp>

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace velmor::execution::test {
namespace {

using timeline::ConnectionId;
using timeline::ElementDto;
using timeline::ElementStructure;
using timeline::RationalTime;
using timeline::RetimeSegmentDto;
using timeline::TimeRange;
using timeline::TransitionTiming;

constexpr std::int64_t frame = second / 24;
RationalTime ticks(std::int64_t t) { return RationalTime::timelineTicks(t); }

class EditScript {
 public:
  explicit EditScript(unsigned seed) : random_(seed), kernel_(initial().kernel()) {
    for (int i = 0; i < 5; ++i) bindings_[PayloadRef("p" + std::to_string(i))] = videoBinding("m" + std::to_string(i));
    bindings_[PayloadRef("seq")] = sequenceBinding(3);
  }

  // One random edit; false when the kernel refused it (nothing changed).
  bool edit() {
    int op = pick(0, 10);
    // Keep the timeline small, so every step stays cheap to check whole.
    if ((op == 3 && members_ > 16) || (op == 6 && connections_.size() > 6)) op = op == 3 ? 4 : 7;
    if (op == 8) {  // captions on and off
      captions_ = !captions_;
      if (!captions_) removeCaptions();
      return true;
    }
    if (op == 9) {  // media swaps, image-sequence frames included
      const int which = pick(0, 5);
      if (which == 5) {
        bindings_[PayloadRef("seq")] = sequenceBinding(pick(1, 5));
      } else {
        const auto id = "m" + std::to_string(which);
        bindings_[PayloadRef("p" + std::to_string(which))] = videoBinding(
            id, pick(0, 1) == 1, std::nullopt, "file:///media/" + id + "-" + std::to_string(++serial_) + ".mov");
      }
      return true;
    }
    auto tx = kernel_.forkVersion(kernel_.current());
    try {
      const auto& q = kernel_.current()->sharedQuery();
      const auto primary = kernel_.current()->roots().primaryStoryline;
      std::vector<timeline::ElementHandle> members;
      for (const auto h : q.storylineElements(primary)) members.push_back(h);
      members_ = members.size();
      const auto member = [&] {
        return members[static_cast<std::size_t>(pick(0, static_cast<int>(members.size()) - 1))];
      };
      switch (op) {
        case 0: {  // trim
          const auto h = member();
          tx.rippleTrim(h, ticks(frame * pick(1, static_cast<int>(q.element(h).duration() / frame))));
          break;
        }
        case 1: {  // blade
          const auto h = member();
          const auto frames = q.element(h).duration() / frame;
          if (frames < 2) throw timeline::StateFailure("too short");
          tx.blade(ticks(frame * pick(1, static_cast<int>(frames - 1))), h,
                   timeline::ElementId("x" + std::to_string(++serial_)));
          break;
        }
        case 2:  // move
          tx.splice(1, primary, pick(0, static_cast<int>(members.size())), primary,
                    pick(0, static_cast<int>(members.size()) - 1));
          break;
        case 3:  // insert, sometimes disabled
          tx.insertPayload(clip("x" + std::to_string(++serial_), pick(0, 9) != 0),
                           pick(0, static_cast<int>(members.size())), primary);
          break;
        case 4:  // erase
          if (members.size() < 4) throw timeline::StateFailure("keep a few");
          tx.erase(pick(0, static_cast<int>(members.size()) - 1), primary);
          break;
        case 5: {  // retime into two segments
          const auto h = member();
          const auto& r = q.element(h);
          const std::int64_t half = (r.duration() / 2 / frame) * frame;
          if (half < frame || r.sourceDuration() < 2 * frame) throw timeline::StateFailure("too short");
          const std::int64_t mid = r.sourceStart() + (r.sourceDuration() / 2 / frame) * frame;
          tx.setRetimeMap(
              h, std::vector{RetimeSegmentDto(ticks(half), ticks(r.sourceStart()), ticks(mid - r.sourceStart())),
                             RetimeSegmentDto(ticks(r.duration() - half), ticks(mid),
                                              ticks(r.sourceStart() + r.sourceDuration() - mid))});
          break;
        }
        case 6: {  // connected clip: a caption when captions are on
          const auto h = member();
          const bool caption = captions_ && pick(0, 1) == 0;
          auto dto = caption
                         ? ElementDto(timeline::ElementId("x" + std::to_string(++serial_)), ElementStructure::content,
                                      TimeRange(ticks(0), ticks(second)), ticks(second), payload("caption"))
                         : clip("x" + std::to_string(++serial_), true);
          const auto id = ConnectionId("k" + std::to_string(serial_));
          tx.connectEdit(h, ticks(frame * pick(0, static_cast<int>(q.element(h).duration() / frame) - 1)), id, dto,
                         pick(0, 1) == 0 ? timeline::ConnectionSide::above : timeline::ConnectionSide::below);
          connections_.push_back({id, caption});
          break;
        }
        case 7: {  // erase a connected clip
          if (connections_.empty()) throw timeline::StateFailure("none");
          const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(connections_.size()) - 1));
          const auto id = connections_[at].id;
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(at));  // gone either way
          tx.eraseConnected(id);
          break;
        }
        default:  // drop a dissolve
          tx.removeTransition(timeline::TransitionId(pick(0, 1) == 0 ? "t1" : "t2"));
          break;
      }
      (void)kernel_.publishPreview(tx.finishPreview());
      return true;
    } catch (const timeline::TimelineFailure&) {
      tx.rollback();
      return false;
    }
  }

  [[nodiscard]] ExecutionInput input() const {
    return inputFor(kernel_, bindings_, [&](ExecutionInputFields& f) {
      f.transitions[PayloadRef("dissolve")] = {};
      if (captions_) {
        f.text.emplace(PayloadRef("caption"), native_bridge::RenderText(native_bridge::RenderSize(1728, 259), "#FFFFFF",
                                                                        "caption", 40, -0.4, true));
      }
    });
  }

 private:
  struct Connection {
    ConnectionId id;
    bool caption;
  };

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }

  ElementDto clip(const std::string& id, bool enabled) {
    const std::int64_t start = frame * pick(0, 48);
    const std::int64_t length = frame * pick(12, 96);
    return ElementDto(timeline::ElementId(id), ElementStructure::content, TimeRange(ticks(start), ticks(length)),
                      ticks(length),
                      {.payloadRef = PayloadRef(pick(0, 5) == 5 ? "seq" : "p" + std::to_string(pick(0, 4))),
                       .mediaRange = TimeRange(ticks(0), ticks(60 * second)),
                       .enabled = enabled});
  }

  static ExecutionMediaBindingRef sequenceBinding(int frames) {
    std::vector<std::string> uris;
    for (int i = 0; i < frames; ++i) uris.push_back("file:///frames/f" + std::to_string(i) + ".png");
    const auto first = uris.front();
    return std::make_shared<const ExecutionMediaBinding>(
        MediaReference("seq", first, native_bridge::ImageSequenceSource(MediaTime(1, 24), std::move(uris)), true),
        TrackSelection::index(0), std::nullopt, std::nullopt, std::nullopt);
  }

  static Builder initial() {
    Builder b;
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back("c" + std::to_string(i));
    b.storyline("main", ids);
    for (int i = 0; i < 8; ++i) {
      b.clipAt(ids[static_cast<std::size_t>(i)], 2 * second, 3 * second, 3 * second,
               {.payloadRef = PayloadRef("p" + std::to_string(i % 5)),
                .mediaRange = TimeRange(ticks(0), ticks(60 * second))});
    }
    b.transition("t1", "main", "c1", "c2", second / 2, -second / 4, TransitionTiming::mediaHandles,
                 {.payloadRef = PayloadRef("dissolve")});
    b.transition("t2", "main", "c4", "c5", second / 2, -second / 4, TransitionTiming::mediaHandles,
                 {.payloadRef = PayloadRef("dissolve")});
    return b;
  }

  void removeCaptions() {
    auto tx = kernel_.forkVersion(kernel_.current());
    std::vector<Connection> kept;
    for (const auto& c : connections_) {
      if (c.caption) {
        try {
          tx.runAtomically([&] { tx.eraseConnected(c.id); });
        } catch (const timeline::TimelineFailure&) {
          // already gone with its anchor
        }
      } else {
        kept.push_back(c);
      }
    }
    connections_ = std::move(kept);
    (void)kernel_.publishPreview(tx.finishPreview());
  }

  std::mt19937 random_;
  timeline::TimelineKernel kernel_;
  MediaBindings bindings_;
  std::vector<Connection> connections_;
  bool captions_ = false;
  int serial_ = 0;
  std::size_t members_ = 8;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int steps = 200;  // sanitised builds run many times slower; the main build runs the whole script
#else
constexpr int steps = 2000;
#endif

TEST(EditScript, EveryPlanAndPatchReachesTheEngineIntact) {
  for (const unsigned seed : {2026u}) {
    EditScript script(seed);
    std::int64_t revision = 1;
    auto previous = ExecutionCompiler::compile(script.input(), revision);
    std::string error;
    playback_contract::InstalledPlan installed;
    ASSERT_TRUE(playback_contract::install_playback_plan(installed, enginePlan(previous.plan(), error)).has_value());
    ASSERT_EQ(error, "");
    int applied = 0;
    std::map<std::string, int> seen;
    int refusedEdits = 0;
    for (int step = 0; step < steps; ++step) {
      if (!script.edit()) {
        ++refusedEdits;
        continue;
      }
      const auto next = ExecutionCompiler::compile(script.input(), ++revision, &previous);
      const auto expected = enginePlan(next.plan(), error);
      ASSERT_EQ(error, "") << "seed " << seed << " step " << step << " plan";
      auto patch = enginePatch(ExecutionCompiler::patch(previous, next), error);
      ASSERT_EQ(error, "") << "seed " << seed << " step " << step << " patch";
      const auto result = playback_contract::apply_playback_patch(installed, std::move(patch));
      ASSERT_TRUE(result.has_value()) << "seed " << seed << " step " << step << ": "
                                      << playback_contract::display_text(result.error());
      ASSERT_EQ(planDifference(*installed, expected), "") << "seed " << seed << " step " << step;
      for (const auto& layer : next.plan().visualLayers()) {
        seen["transition side"] += layer->id().find("/transition:") != std::string::npos;
        seen["second retime piece"] += layer->id().ends_with(":1");
        seen["text"] += layer->text().has_value();
        seen["connected clip"] += layer->id().find("/x") != std::string::npos && !layer->groups().size();
      }
      seen["serial route"] += !next.elements().empty();
      previous = next;
      ++applied;
    }
    EXPECT_GT(applied, steps * 7 / 10) << "seed " << seed << ", refused " << refusedEdits;
    // The script reaches every kind of plan it is meant to cover.
    for (const char* kind : {"transition side", "second retime piece", "text", "connected clip", "serial route"}) {
      EXPECT_GT(seen[kind], 0) << kind;
    }
  }
}

}  // namespace
}  // namespace velmor::execution::test
