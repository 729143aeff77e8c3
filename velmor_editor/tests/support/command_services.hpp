#pragma once
// Stand-ins for what the layers above the session hand it (the workspace's media port, the
// runtime's export service, the media workflows, the program preview), each recording its calls,
// and a session over a real project folder made with them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include <velmor_async/shared_future.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/media_workflows.hpp>

namespace velmor::editor::testing {

// Opens when `open` is called; before that every wait suspends.
class Gate {
 public:
  // A new gate lets waits through: they suspend only between close() and open().
  async::Task<void> wait() {
    if (!completer_) co_return;
    // Holds its own future, because open() takes the completer out of the gate while this wait is
    // suspended.
    const async::SharedFuture<> opened = completer_->future();
    co_await opened;
  }
  // Meant for an open gate. A second close replaces the completer that earlier waits depend on,
  // and open() then completes just the new one.
  void close() { completer_.emplace(); }
  void open() {
    if (!completer_) return;
    // Taken out and cleared before it completes, so a waiter that resumes at once finds the gate
    // open and may close it again.
    async::Completer<> done = std::move(*completer_);
    completer_.reset();
    done.complete();
  }

 private:
  std::optional<async::Completer<>> completer_;
};

class TestMediaService final : public EditorMediaService {
 public:
  std::vector<EditorMediaAsset> assets;
  async::Task<PreparedEditorMedia> prepare(std::string) override {
    // The co_return after the throw is never reached, but it makes this a coroutine: the rejection
    // arrives through the awaited task and not from the call itself.
    throw CommandRejected("unsupported", "Not prepared here");
    co_return PreparedEditorMedia{};
  }
  async::Task<EditorMediaImportResult> importFile(std::string, std::function<bool()>) override {
    co_return EditorMediaImportResult{};
  }
  // Answers a copy of the list as it stands when the task runs.
  async::Task<std::vector<EditorMediaAsset>> query() override { co_return assets; }
  async::Task<bool> remove(std::string) override { co_return false; }
  async::Task<bool> rename(std::string, std::string) override { co_return false; }
  async::Task<PreparedEditorMedia> importGenerated(std::string, std::string) override {
    throw CommandRejected("unsupported", "Not imported here");
    co_return PreparedEditorMedia{};
  }
  async::Task<native_bridge::MediaWaveform> waveform(std::string, std::int64_t) override {
    throw CommandRejected("missingMedia", "Audio asset is unavailable");
    co_return native_bridge::MediaWaveform{};
  }
};

class TestExportService final : public RuntimeEditorExport {
 public:
  // operationId stays empty for exportPlan and is set by exportRecoverable, which shows by which
  // of the two ways an export came.
  struct Export {
    native_bridge::ExecutionPlan plan;
    std::string destination;
    std::optional<std::string> operationId;
  };
  RuntimeExportCapabilities offered{};
  Gate capabilitiesGate;
  Gate exportGate;
  std::vector<Export> exports;

  // `offered` is read after the gate, so a test can still change it while the call is held.
  async::Task<RuntimeExportCapabilities> capabilities() override {
    co_await capabilitiesGate.wait();
    co_return offered;
  }
  async::Task<std::optional<native_bridge::MediaInfo>> probe(native_bridge::MediaReference) override {
    co_return std::nullopt;
  }
  async::Task<std::string> exportPlan(native_bridge::ExecutionPlan plan, std::string destination) override {
    // Recorded only once the gate opens: while an export is held, `exports` does not list it yet.
    co_await exportGate.wait();
    exports.push_back({std::move(plan), destination, std::nullopt});
    co_return destination;
  }
  async::Task<std::string> exportRecoverable(native_bridge::ExecutionPlan plan, std::string destination,
                                             std::string operationId) override {
    co_await exportGate.wait();
    exports.push_back({std::move(plan), destination, operationId});
    co_return destination;
  }
  // Finds no earlier export, whatever it is asked for.
  async::Task<std::optional<std::string>> recoverExport(std::string, std::string) override { co_return std::nullopt; }
};

// Each operation records its name and answers {"op": name}; `edit`, when set, runs inside the
// editing operations (in the calling task, as a real workflow commits).
class TestWorkflows final : public EditorMediaWorkflows {
 public:
  std::vector<std::string> calls;
  std::function<void()> edit;
  // ImportCaptions waits for it.
  Gate importGate;
  std::optional<AddCaptions> lastAddCaptions;
  // Makes verifyOutcomes read the first expectation's "workspaceId" as a number. The list must
  // then hold at least one expectation, and that member must be present and not a number for the
  // type failure to occur.
  bool failVerificationOnType = false;

  async::Task<Json> exportCaptions(timeline::SequenceId, std::shared_ptr<const ExportCaptions>) override {
    co_return called("exportCaptions");
  }
  async::Task<Json> importCaptions(timeline::SequenceId, std::shared_ptr<const ImportCaptions>) override {
    // Waits before the edit and the record, so a held import has changed nothing and is not in
    // `calls`.
    co_await importGate.wait();
    co_return edited("importCaptions");
  }
  Json listCaptions(const timeline::SequenceId&, const ListCaptions&) override { return called("listCaptions"); }
  Json queryCaption(const timeline::SequenceId&, const std::string& captionId) override {
    // Answers the id it was given and a fixed text in place of {"op": name}, so a caller can tell
    // that a caption was read back.
    calls.emplace_back("queryCaption");
    return Json{{"captionId", captionId}, {"text", "as it now stands"}};
  }
  // There is no answer to return here, but `edit` runs and the name is recorded all the same.
  void setCaption(const timeline::SequenceId&, const SetCaption&) override { (void)edited("setCaption"); }
  void splitCaption(const timeline::SequenceId&, const SplitCaption&) override { (void)edited("splitCaption"); }
  void mergeCaptions(const timeline::SequenceId&, const MergeCaptions&) override { (void)edited("mergeCaptions"); }
  Json addCaptions(const timeline::SequenceId&, const AddCaptions& command) override {
    // Kept before `edit` runs, so the command can be inspected even if the edit throws.
    lastAddCaptions = command;
    return edited("addCaptions");
  }
  Json createCaptionTrack(const timeline::SequenceId&, const CreateCaptionTrack&) override {
    return edited("createCaptionTrack");
  }
  async::Task<Json> applyTranscription(timeline::SequenceId, std::shared_ptr<const ApplyTranscription>,
                                       std::function<bool()>) override {
    co_return edited("applyTranscription");
  }
  async::Task<Json> applySubtitleTranslation(timeline::SequenceId, std::shared_ptr<const ApplySubtitleTranslation>,
                                             std::function<bool()>) override {
    co_return edited("applySubtitleTranslation");
  }
  async::Task<Json> applyVocalSeparation(timeline::SequenceId, std::shared_ptr<const ApplyVocalSeparation>,
                                         std::function<bool()>) override {
    co_return edited("applyVocalSeparation");
  }
  async::Task<Json> planBeatCuts(timeline::SequenceId, std::shared_ptr<const PlanBeatCuts>,
                                 std::function<bool()>) override {
    co_return called("planBeatCuts");
  }
  async::Task<Json> analyzeAudio(timeline::SequenceId, std::shared_ptr<const AnalyzeAudio>,
                                 std::function<bool()>) override {
    co_return called("analyzeAudio");
  }
  async::Task<Json> verifyOutcomes(timeline::SequenceId, std::vector<EditorExpectation> expectations) override {
    // Recorded ahead of the type failure below, so a failed verification still shows up in
    // `calls`.
    calls.emplace_back("verifyOutcomes");
    // A member of the wrong type, as reading a declared outcome meets it.
    if (failVerificationOnType) (void)expectations.front().json().at("workspaceId").get<double>();
    // Counts the expectations without checking them: three give {"verified": 3}.
    co_return Json{{"verified", expectations.size()}};
  }

 private:
  Json called(const char* name) {
    calls.emplace_back(name);
    return Json{{"op", name}};
  }
  // The edit comes first: if it throws, the operation is not recorded and the exception goes on to
  // the caller.
  Json edited(const char* name) {
    if (edit) edit();
    return called(name);
  }
};

class TestPreview final : public PreviewController {
 public:
  // While empty, queryPreview has no preview to report and controlPreview only records the action.
  std::optional<EditorPreviewState> state;
  std::vector<PreviewAction> actions;
  [[nodiscard]] std::optional<EditorPreviewState> queryPreview(const timeline::SequenceId&) const override {
    return state;
  }
  async::Task<void> controlPreview(timeline::SequenceId, PreviewAction action, std::optional<CommandTime>) override {
    actions.push_back(action);
    // Each action other than play leaves the preview not playing.
    if (state) state->playing = action == PreviewAction::play;
    co_return;
  }
};

// A session over a real project folder (the fixture's), made again with the stand-ins above.
class ServicedSession {
 public:
  explicit ServicedSession(project::TimelineDocument document = editorDocument());
  // Makes the session again over the fixture's save session, with or without the services.
  void remake(bool withServices = true);

  TestMediaService media;
  TestExportService exporter;
  TestWorkflows workflows;
  SessionFixture fx;
};

}  // namespace velmor::editor::testing
