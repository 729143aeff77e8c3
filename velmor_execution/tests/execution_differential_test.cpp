// Seeded random edits through the plan synchroniser into the linked engine: after every
// acknowledgement the plan the engine has installed equals the full plan of the acknowledged
// input, also across lost acknowledgements, a replaced engine session, refused output colour
// spaces and invalidations while a step is on its way.
#include <map>

#include <gtest/gtest.h>
#include <support/test_canvas_source.hpp>

#include "support/async_outcome.hpp"
#include "support/edit_script.hpp"
#include "support/engine_check.hpp"
#include "support/linked_engine.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_execution/execution_synchronizer.hpp>
#include <velmor_ffi/lib/worker_canvas_session.hpp>

namespace velmor::execution::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 20;  // sanitised builds run many times slower
#else
constexpr int kScale = 1;
#endif

enum class Fault { none, lostAck, replacedSession, foreignOutput, invalidation };

// The real canvas session of a worker, decoding with the runtime's test source.
std::unique_ptr<ffi::CanvasSession> workerCanvas(const media::AssessmentRegistryRef&) {
  runtime::CanvasSessionServices services;
  services.source = runtime::testing::make_test_canvas_source(std::make_shared<runtime::testing::TestSourceControls>());
  return std::make_unique<ffi::WorkerCanvasSession>(std::move(services));
}

class Differential {
 public:
  Differential(unsigned seed, EditScriptOptions options) : script_(seed, options) {}
  // A real canvas previews at a small size: every installed plan is composited once.
  Differential(unsigned seed, EditScriptOptions options, ffi::CanvasFactory canvas)
      : script_(seed, options), engine_(std::move(canvas)), smallPreview_(true) {
    configurePreview();
  }

  // One submission of the script's current input, with `fault`; the failure text when it failed.
  std::string submit(Fault fault) {
    if (fault == Fault::replacedSession) {
      runtime_.replaceEngineSession();
      configurePreview();
    }
    if (fault == Fault::lostAck) {
      runtime_.afterReply = [this](const std::string&) {
        runtime_.afterReply = nullptr;
        throw std::runtime_error("reply lost");
      };
    }
    if (fault == Fault::foreignOutput) script_.outputColorSpace = native_bridge::RenderColorSpace::displayP3;
    // Only a refused output colour space compares with the plan before: a copy of the whole plan.
    const auto before = fault == Fault::foreignOutput ? engine_.installedPlan(runtime_.engineSession()) : std::nullopt;
    const auto requests = runtime_.requests();
    auto result = watch(detail::enqueue(sync_, script_.input()));
    if (fault == Fault::invalidation) {
      // The step is on its way (sent to the lane, or about to be): invalidate under it.
      executor_.runUntil([&] { return runtime_.requests() > requests || result->done; });
      sync_.invalidate();
      executor_.runUntil([&] { return result->done; });
      result = watch(detail::enqueue(sync_, script_.input()));
    }
    if (!executor_.runUntil([&] { return result->done; })) return "no answer in time";
    script_.outputColorSpace = native_bridge::RenderColorSpace::rec709;
    if (result->error) {
      const auto after = engine_.installedPlan(runtime_.engineSession());
      if (fault == Fault::foreignOutput && before && after && planDifference(*before, *after).empty()) {
        ++counts_["refused, plan kept"];
        return {};
      }
      if (fault != Fault::none) {
        ++counts_["failed after a fault"];
        return {};
      }
      return failureText(result->error);
    }
    if (!result->value->revision) return "no revision";
    ++counts_[fault == Fault::none ? "applied" : "applied after a fault"];
    return check();
  }

  // The installed plan against the full compilation of what was acknowledged.
  std::string check() {
    const auto& applied = *sync_.applied();
    std::string error;
    const auto full = decodedPlan(ExecutionCompiler::compile(applied.input(), 1).plan(), error);
    return engine_.readInstalledPlan(runtime_.engineSession(), [&](const playback_contract::PlaybackPlan* installed) {
      if (!installed) return std::string("nothing installed");
      if (installed->revision != static_cast<std::uint64_t>(applied.plan().revision()))
        return std::string("installed revision");
      if (!error.empty()) return "full plan: " + error;
      return installedDifference(*installed, full);
    });
  }

  void configurePreview() {
    if (!smallPreview_) return;
    (void)engineRequest(runtime_.engine(), runtime_.engineSession(),
                        R"({"contractVersion":1,"method":"configurePreview",)"
                        R"("configuration":{"maximumResolution":{"width":64,"height":36}}})");
  }

  EditScript& script() { return script_; }
  const std::map<std::string, int>& counts() const { return counts_; }

 private:
  EditScript script_;
  async::ManualExecutor executor_;
  LinkedEngine engine_;
  LoopbackRuntimeSession runtime_{executor_, engine_.functions()};
  ExecutionSynchronizer sync_{executor_, runtime_};
  std::map<std::string, int> counts_;
  bool smallPreview_ = false;
};

TEST(ExecutionDifferential, TheInstalledPlanEqualsTheFullPlanAfterEveryAcknowledgement) {
  struct Run {
    unsigned seed;
    EditScriptOptions options;
    int edits;
  } runs[] = {
      // Most edits on small timelines, where every kind of change comes round often; a few hundred
      // on a long one.
      {7, {.initialClips = 8, .maxMembers = 16, .maxConnections = 8, .settings = true}, 9500 / kScale},
      {8, {.initialClips = 250, .maxMembers = 300, .maxConnections = 24, .settings = true}, 500 / kScale},
  };
  for (const auto& run : runs) {
    Differential d(run.seed, run.options);
    ASSERT_EQ(d.submit(Fault::none), "") << "seed " << run.seed << " first load";
    int submitted = 0;
    for (int step = 0; step < run.edits; ++step) {
      if (!d.script().edit()) continue;
      // Every fault comes round once in each 100 submissions, the first ones early.
      const int slot = submitted++ % 100;
      const Fault fault = slot == 1   ? Fault::lostAck
                          : slot == 3 ? Fault::replacedSession
                          : slot == 5 ? Fault::foreignOutput
                          : slot == 7 ? Fault::invalidation
                                      : Fault::none;
      const auto difference = d.submit(fault);
      ASSERT_EQ(difference, "") << "seed " << run.seed << " step " << step << " fault " << static_cast<int>(fault);
    }
    for (const char* seen : {"applied", "applied after a fault", "refused, plan kept", "failed after a fault"}) {
      EXPECT_GT(d.counts().count(seen) ? d.counts().at(seen) : 0, 0) << "seed " << run.seed << ": " << seen;
    }
  }
}

TEST(ExecutionDifferential, PlansInstalledOnTheRealCanvasSessionConverge) {
  Differential d(9,
                 {.initialClips = 8,
                  .maxMembers = 16,
                  .maxConnections = 6,
                  .settings = true,
                  .sizeScale = 0.1,
                  .imageSequences = false},
                 workerCanvas);
  ASSERT_EQ(d.submit(Fault::none), "");
  for (int step = 0; step < 300 / kScale; ++step) {
    if (!d.script().edit()) continue;
    const int roll = d.script().pick(0, 49);
    const Fault fault = roll == 0 ? Fault::replacedSession : roll == 1 ? Fault::foreignOutput : Fault::none;
    ASSERT_EQ(d.submit(fault), "") << "step " << step;
  }
  EXPECT_GT(d.counts().at("applied"), 100 / kScale);
}

}  // namespace
}  // namespace velmor::execution::test
