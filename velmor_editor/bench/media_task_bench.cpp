// The edits of finished media tasks on a sequence of 10,000 clips over a real project folder, each
// beside its anchor:
//   BM_ReplaceClipMedia vs BM_SetPayloadRef: a clip's media replaced by a generated file (the import
//     answered at once, so the edit is what is measured; the clip alternates between two generated
//     media), and one plain commit that repoints the clip to another payload;
//   BM_InsertStems vs BM_ConnectTwoClips: both stems of a separated clip connected below it (imported
//     once before), and one plain commit that connects two clips below it, after the same separation
//     and import (so both edit a session in the same state).
#include <array>

#include <benchmark/benchmark.h>

#include "../tests/support/media_task_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/workflows/generated_media_replacement.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::editor {
namespace {

using project::Json;
using timeline::SequenceId;

constexpr int kClips = 10'000;
const SequenceId kSequence("sequence-1");

// The generated medium, answered at once without touching the project.
class InstantMedia final : public EditorMediaService {
 public:
  PreparedEditorMedia generated;
  async::Task<PreparedEditorMedia> prepare(std::string) override { throw std::runtime_error("not here"); }
  async::Task<EditorMediaImportResult> importFile(std::string, std::function<bool()>) override {
    co_return EditorMediaImportResult{};
  }
  async::Task<std::vector<EditorMediaAsset>> query() override { co_return std::vector<EditorMediaAsset>{}; }
  async::Task<bool> remove(std::string) override { co_return false; }
  async::Task<bool> rename(std::string, std::string) override { co_return false; }
  async::Task<PreparedEditorMedia> importGenerated(std::string, std::string) override { co_return generated; }
  async::Task<native_bridge::MediaWaveform> waveform(std::string, std::int64_t) override {
    throw std::runtime_error("not here");
  }
};

// With nothing to import the edit runs to its end at once, without the loop (and its saves).
template <class T>
void finished(async::Task<T> task) {
  if (!task.done()) throw std::runtime_error("the edit waited");
  (void)task.result();
}

project::TimelineDocument longDocument() {
  std::vector<std::pair<std::string, std::string>> clips;
  clips.reserve(kClips);
  for (int i = 0; i < kClips; ++i) clips.emplace_back(i == 5000 ? "speech" : "c" + std::to_string(i), "p-speech");
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-speech", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"asset-1"}),
      project::PayloadDocument("p-other", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"asset-1"}),
      project::PayloadDocument("p-music", "audio", Json{{"audioTrackIndex", 0}}, {"asset-2"})};
  return project::TimelineDocument("timeline-1", "Main", {testing::sequenceOf("sequence-1", clips)}, kSequence,
                                   {.payloads = std::move(payloads)});
}

struct LongSession {
  LongSession()
      : fx(longDocument(), {{"asset-1", testing::kSpeechUri}, {"asset-2", "file:///media/music.wav"}},
           EditorSessionServices{.media = &media}) {
    media.generated = PreparedEditorMedia{.asset = {.mediaId = "generated", .name = "cut.mov"},
                                          .sourceUri = "file:///media/cut.mov",
                                          .duration = timeline::RationalTime(2, 1),
                                          .kind = EditorMediaKind::video,
                                          .hasAudio = false,
                                          .audioTrackTimings = {}};
    (void)session().layout(kSequence);
  }
  [[nodiscard]] EditorSession& session() { return *fx.f.session; }
  [[nodiscard]] timeline::ElementHandle handle(const char* clip) {
    return *session().timeline(kSequence).kernel.current()->sharedQuery().elementById(timeline::ElementId(clip));
  }
  void commit(const std::function<void(timeline::TimelineTransaction&)>& edit) {
    EditorTimelineAccess access = session().timeline(kSequence);
    LayoutConnectionEditPreview preview = timeline::layout::detail::prepareConnectionEdit(
        edit, access.layout, access.kernel, access.layout.currentComponents()->sceneProjection());
    session().publishLayout(kSequence, preview);
  }

  InstantMedia media;
  testing::MediaSessionFixture fx;
};

void BM_ReplaceClipMedia(benchmark::State& state) {
  LongSession s;
  // Each replacement puts the other of two generated media in place of the one the clip shows, so
  // no edit outside the measured one is needed between them.
  const std::array<std::string, 2> media{"generated-a", "generated-b"};
  const std::array<std::string, 2> paths{"/media/generated-a.mov", "/media/generated-b.mov"};
  std::string shown = "asset-1";
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t next = turn++ % 2;
    s.media.generated.asset.mediaId = media[next];
    s.media.generated.sourceUri = "file://" + paths[next];
    finished(EditorGeneratedMediaReplacement::replaceClipWithGeneratedMedia(s.session(), kSequence, "speech", shown,
                                                                            paths[next], media[next], {}));
    shown = media[next];
  }
}
BENCHMARK(BM_ReplaceClipMedia)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_SetPayloadRef(benchmark::State& state) {
  LongSession s;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const timeline::ElementHandle clip = s.handle("speech");
    s.commit([&](timeline::TimelineTransaction& t) {
      t.setPayloadRef(clip, timeline::PayloadRef(flip ? "p-other" : "p-speech"));
    });
  }
}
BENCHMARK(BM_SetPayloadRef)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_InsertStems(benchmark::State& state) {
  testing::MediaTaskHarness h(true, longDocument());
  (void)h.separated("v1");
  const auto command = std::make_shared<ApplyVocalSeparation>(
      "v1", "speech", std::vector{VocalStem::vocals, VocalStem::instrumental}, true);
  (void)h.run(h.apply("v1", {VocalStem::vocals, VocalStem::instrumental}));
  for (auto _ : state) {
    finished(EditorVocalSeparationEditing::applyVocalSeparation(h.session(), kSequence, command, {}));
  }
}
BENCHMARK(BM_InsertStems)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ConnectTwoClips(benchmark::State& state) {
  testing::MediaTaskHarness h(true, longDocument());
  (void)h.separated("v1");
  (void)h.run(h.apply("v1", {VocalStem::vocals, VocalStem::instrumental}));
  for (auto _ : state) {
    const timeline::ElementHandle target =
        *h.session().timeline(kSequence).kernel.current()->sharedQuery().elementById(timeline::ElementId("speech"));
    EditorTimelineAccess access = h.session().timeline(kSequence);
    const timeline::ElementDto source = access.kernel.exportElementDto(target);
    LayoutConnectionEditPreview preview = timeline::layout::detail::prepareConnectionEdit(
        [&](timeline::TimelineTransaction& t) {
          for (int i = 0; i < 2; ++i) {
            const timeline::ElementDto clip(timeline::ElementId(project::randomUuidV4()),
                                            timeline::ElementStructure::content, source.sourceRange(),
                                            source.duration(), {.payloadRef = timeline::PayloadRef("p-music")});
            (void)t.connectEdit(target, timeline::RationalTime::zero(), timeline::ConnectionId(project::randomUuidV4()),
                                clip, timeline::ConnectionSide::below, timeline::RationalTime::zero());
          }
        },
        access.layout, access.kernel, access.layout.currentComponents()->sceneProjection());
    h.session().publishLayout(kSequence, preview);
  }
}
BENCHMARK(BM_ConnectTwoClips)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace velmor::editor

BENCHMARK_MAIN();
